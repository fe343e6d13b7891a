#!/usr/bin/env bash
# Runs a program in a scratch graphical session: scratch XDG folders and HOME, a private session
# bus (dbus-run-session, so WebKit starts no bus that outlives the run), an X server (Xvfb), a
# notification server (dunst) and an unlocked Secret Service keyring (gnome-keyring).
#
#   run_gui.sh PROGRAM [ARGS...]
#
# The program's exit status is the script's. OVRA_TEST_TMP points at a scratch folder.
set -euo pipefail

if [[ ${1:-} != --inner ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovra-gui.XXXXXX")
  # Whatever the session bus started and left behind (the accessibility bus's own daemon, under
  # load) still holds the test runner's output pipe, and the runner waits on it until its
  # timeout: every process that carries this session's scratch folder in its environment goes.
  end_session() {
    local environ pid left=()
    for environ in /proc/[0-9]*/environ; do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      [[ $pid == "$$" ]] && continue
      if grep -qzxF -- "OVRA_GUI_SCRATCH=$scratch" "$environ" 2>/dev/null; then
        kill "$pid" 2>/dev/null && left+=("$pid")
      fi
    done
    for _ in $(seq 1 20); do
      [[ ${#left[@]} -eq 0 ]] && break
      local still=()
      for pid in "${left[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
      left=("${still[@]}")
      [[ ${#left[@]} -gt 0 ]] && sleep 0.1
    done
    for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
  }
  trap end_session EXIT INT TERM
  mkdir -p "$scratch"/{home,data,config,cache,state,runtime,tmp}
  chmod 700 "$scratch/runtime"
  export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" \
    XDG_RUNTIME_DIR="$scratch/runtime" OVRA_TEST_TMP="$scratch/tmp" OVRA_GUI_SCRATCH="$scratch"
  unset SPDLOG_LEVEL NO_COLOR OVRA_API_URL OVRA_WEB_URL DISPLAY WAYLAND_DISPLAY \
    DBUS_SESSION_BUS_ADDRESS
  # System libraries keep caches the leak checker would report.
  here=$(cd "$(dirname "$0")" && pwd)
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/ubsan.supp"
  # No GPU here; keep WebKit on its software paths.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
  status=0
  dbus-run-session -- "$0" --inner "$@" || status=$?
  exit $status
fi
shift

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display and writes its number to the given descriptor. Servers starting at
# the same moment (parallel tests) can both pick one display and one of them gives up: start
# again, a few times, after a short random pause.
start_xvfb() {
  local fd pid part
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset \
    >>"$OVRA_GUI_SCRATCH/xvfb.log" 2>&1 &
  pid=$!
  display=""
  for _ in $(seq 1 300); do
    # A read that times out keeps what it got so far: under load the number can arrive in two
    # reads ("1", then "0"), and the second alone would name another server's display.
    part=""
    if read -r -t 0.1 -u "$fd" part; then
      display+=$part
      if [[ $display =~ ^[0-9]+$ ]]; then
        pids+=("$pid")
        return 0
      fi
      break
    fi
    display+=$part
    kill -0 "$pid" 2>/dev/null || break
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  display=""
  return 1
}
display=""
for _ in 1 2 3 4 5; do
  start_xvfb && break
  sleep "0.$((RANDOM % 9 + 1))"
done
if [[ -z $display ]]; then
  echo "run_gui.sh: Xvfb did not start" >&2
  cat "$OVRA_GUI_SCRATCH/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"

printf scratch | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

mkdir -p "$XDG_CONFIG_HOME/dunst"
cat >"$XDG_CONFIG_HOME/dunst/dunstrc" <<'CONF'
[global]
    markup = full
    history_length = 100
    idle_threshold = 0
    sticky_history = yes
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
CONF
dunst -config "$XDG_CONFIG_HOME/dunst/dunstrc" >"$OVRA_GUI_SCRATCH/dunst.log" 2>&1 &
pids+=($!)
# Wait until the notification server owns its name, so the first notification finds it.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
      grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done

status=0
"$@" || status=$?
exit $status
