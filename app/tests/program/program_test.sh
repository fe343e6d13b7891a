#!/usr/bin/env bash
# The real program against the fake service, in the scratch session of run_gui.sh: it starts with
# the sign-in window at the fake's sign-in page, a second start brings the first one forward and
# exits, and SIGTERM ends it through the exit path, leaving no process and no mount behind.
#
#   run_gui.sh program_test.sh PROGRAM FAKE_SERVICE
set -euo pipefail
program=$1
fake=$2
tmp=${OVRA_TEST_TMP:?}
fail() {
  echo "program_test: $*" >&2
  echo "--- program log" >&2
  cat "$tmp/first.log" >&2 || true
  exit 1
}

# The log is there before the fake's own shell opens it: on a busy box the first read below can
# come first, and a missing file would end the test.
: >"$tmp/fake.log"
"$fake" --demo --port 0 >"$tmp/fake.log" 2>&1 &
fake_pid=$!
prog_pid=""
trap 'kill $fake_pid ${prog_pid:+$prog_pid} 2>/dev/null || true' EXIT
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^fake service listening on //p' "$tmp/fake.log")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || fail "the fake service did not start"
export OVRA_API_URL=$url OVRA_WEB_URL=$url

# Its own session, so every process it starts can be found afterwards.
setsid "$program" >"$tmp/first.log" 2>&1 &
prog_pid=$!
seen=""
for _ in $(seq 1 600); do
  if curl -fsS -H "X-Ovra-Fake-Admin: 1" "${url}_fake/requests" 2>/dev/null | grep -q '"/signin"'; then seen=1; break; fi
  kill -0 "$prog_pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
[[ -n $seen ]] || fail "the sign-in page was never requested"

# A second start finds the first, asks it to show its window and exits.
second=$(timeout 60 "$program" 2>&1) || fail "the second start failed: $second"
grep -q "already running" <<<"$second" || fail "the second start said: $second"
grep -q "brought to the front" <<<"$second" || fail "the first did not answer: $second"
kill -0 "$prog_pid" 2>/dev/null || fail "the first program ended"

kill -TERM "$prog_pid"
session=$prog_pid
status=0
wait "$prog_pid" || status=$?
prog_pid=""
[[ $status -eq 0 ]] || fail "the program ended with status $status"
# Its helper processes (the webviews' processes) end with it.
for _ in $(seq 1 100); do
  pgrep -s "$session" >/dev/null || break
  sleep 0.1
done
if pgrep -s "$session" >/dev/null; then fail "processes are left: $(pgrep -a -s "$session")"; fi
if grep -q " $HOME/" /proc/mounts; then fail "a mount is left: $(grep " $HOME/" /proc/mounts)"; fi
echo "program_test: ok"
