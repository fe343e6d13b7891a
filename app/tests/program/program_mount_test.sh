#!/usr/bin/env bash
# The real program with a paired account against the fake service, in the scratch folders of
# run_gui.sh: its sync folder is mounted and a file reads as the server's. Ctrl+C in the terminal
# (SIGINT to the whole process group), SIGTERM and SIGHUP (the terminal closed) end it as
# "Beenden" does; an end it cannot handle (SIGKILL, a crash) leaves no dead mount either. Nothing
# is left mounted, and the next start mounts the folder again and syncs.
#
#   run_gui.sh program_mount_test.sh PROGRAM FAKE_SERVICE
set -euo pipefail
program=$1
fake=$2
tmp=${OVRA_TEST_TMP:?}
run=0
fail() {
  echo "program_mount_test: $*" >&2
  echo "--- mounts and mount helpers" >&2
  grep -F "/home/Zelto" /proc/mounts >&2 || true
  pgrep -a fusermount3 >&2 || true
  echo "--- program log (run $run)" >&2
  grep -v DEBUG "$tmp/run-$run.log" >&2 || true
  exit 1
}

# The log is there before the fake's own shell opens it: on a busy box the first read below can
# come first, and a missing file would end the test.
: >"$tmp/fake.log"
"$fake" --demo --print-token --port 0 >"$tmp/fake.log" 2>&1 &
fake_pid=$!
prog_pid=""
root="$HOME/Zelto Connect"
group=""
cleanup() {
  kill $fake_pid 2>/dev/null || true
  if [[ -n $group ]]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  if mountpoint -q "$root" 2>/dev/null || ! stat "$root" >/dev/null 2>&1; then
    umount -l "$root" 2>/dev/null || true
  fi
}
trap cleanup EXIT
url=""
token=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^fake service listening on //p' "$tmp/fake.log")
  token=$(sed -n 's/^token: //p' "$tmp/fake.log")
  [[ -n $url && -n $token ]] && break
  sleep 0.1
done
[[ -n $url && -n $token ]] || fail "the fake service did not start"
export OVRA_API_URL=$url OVRA_WEB_URL=$url

# One paired account whose sync folder is the default one.
data="$XDG_DATA_HOME/ZeltoConnect"
mkdir -p "$data"
(umask 077 && printf '%s' "$token" >"$data/token")
cat >"$data/settings.json" <<JSON
{
  "api_base_url": "$url",
  "sync_root": "$root",
  "poll_interval_secs": 5,
  "paused": false,
  "mappings": [],
  "web_domain": null,
  "windows_legacy_mirror_dehydrated": true,
  "accounts": [
    {
      "id": "primary",
      "label": "Demo",
      "api_base_url": "$url",
      "sync_root": "$root",
      "poll_interval_secs": 5,
      "mappings": [
        {
          "id": "default",
          "folder_id": null,
          "folder_display_path": "Alle Dateien",
          "local_path": "$root",
          "include_subfolders": true,
          "enabled": true,
          "excluded_folder_ids": [],
          "excluded_local_paths": []
        }
      ],
      "web_domain": null,
      "paused": false
    }
  ],
  "active_account": "primary"
}
JSON

# Starts the program as `xvfb-run scripts/run` does in a terminal: its own X server and session
# bus, all in one process group (the terminal's foreground group, which Ctrl+C signals). Waits
# until a file of the mounted folder reads in full.
start() {
  run=$((run + 1))
  setsid xvfb-run -a -s "-nolisten tcp" dbus-run-session -- "$program" >"$tmp/run-$run.log" 2>&1 &
  group=$!
  local file=""
  for _ in $(seq 1 900); do
    kill -0 "$group" 2>/dev/null || fail "the program ended early"
    if mountpoint -q "$root"; then
      file=$(find "$root" -type f -size +0 2>/dev/null | head -n 1)
      [[ -n $file ]] && break
    fi
    sleep 0.1
  done
  [[ -n $file ]] || fail "no file appeared in the mounted sync folder"
  prog_pid=$(pgrep -s "$group" -x zelto-connect | head -n 1)
  [[ -n $prog_pid ]] || fail "the program's process was not found"
  # Read through the mount: the content arrives, never zeros.
  local got
  got=$(od -An -tx1 -v "$file" | tr -d ' \n' | sed 's/00//g')
  [[ -n $got ]] || fail "$file read as zeros"
}

# The run's servers, not the program's: its X server, its session bus, and the accessibility bus
# and registry that bus started (names as the kernel keeps them, 15 characters at most).
servers='^(xvfb-run|Xvfb|xauth|dbus-run-sessio|dbus-daemon|at-spi-bus-laun|at-spi2-registr)$'

# The processes of the run that still live, a line each: `program` the program's, `servers` the
# servers'. A zombie has ended (reaping it is its parent's or init's business).
run_left() {
  ps -e -o pid=,sid=,stat=,comm=,args= |
    awk -v s="$group" -v servers="$servers" -v want="$1" \
      '$2 == s && $3 !~ /^Z/ && (($4 ~ servers) == (want == "servers"))'
}

# xvfb-run and dbus-run-session end the run's servers once the program has gone, but do not wait
# for them, and on a busy box they take their time. They are waited for and, should they stay,
# ended here, so that the next run starts clean.
end_servers() {
  for _ in $(seq 1 600); do
    [[ -z $(run_left servers) ]] && return 0
    sleep 0.1
  done
  echo "program_mount_test: ending the run's servers left: $(run_left servers)" >&2
  run_left servers | awk '{ print $1 }' | xargs -r kill -KILL 2>/dev/null || true
  for _ in $(seq 1 600); do
    [[ -z $(run_left servers) ]] && return 0
    sleep 0.1
  done
  fail "the run's servers did not end: $(run_left servers)"
}

# Ctrl+C (SIGINT to the whole group: the X server and the bus go too) or a signal to the
# program; then nothing may be left mounted, dead or alive.
stop_with() {
  local how=$1
  case $how in
    ctrl-c) kill -INT -- "-$group" ;;
    term) kill -TERM "$prog_pid" ;;
    hup) kill -HUP "$prog_pid" ;;
    kill) kill -KILL "$prog_pid" ;;
    abort) kill -ABRT "$prog_pid" ;;
  esac
  wait "$group" || true
  # No process of the program is left: itself, its web processes, its mount helper. They go on
  # their own; the wait is long for a busy box.
  # The verdict is the last look's: a process of the run that starts and ends between two looks
  # is no process of the program left behind.
  local left=
  for _ in $(seq 1 1200); do
    left=$(run_left program)
    [[ -z $left ]] && break
    sleep 0.1
  done
  [[ -z $left ]] || fail "$how: processes are left: $left"
  end_servers
  prog_pid=""
  case $how in
    term | hup)
      grep -q "sync root disconnected" "$tmp/run-$run.log" ||
        fail "$how did not end the program through its exit path"
      ;;
  esac
  for _ in $(seq 1 300); do
    if stat "$root" >/dev/null 2>&1 && ! mountpoint -q "$root"; then return 0; fi
    sleep 0.1
  done
  stat "$root" >/dev/null 2>&1 || fail "$how left a dead mount: $(stat "$root" 2>&1)"
  fail "$how left the folder mounted"
}

for how in ctrl-c term hup kill ctrl-c abort term ctrl-c; do
  start
  stop_with "$how"
done
echo "program_mount_test: ok"
