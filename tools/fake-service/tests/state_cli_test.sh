#!/usr/bin/env bash
# The service started with --state keeps its world across runs, also when it was killed: the
# second start finds the same items (no second demo tree) and the feed where it was; a state it
# cannot read stops it with an error and leaves the folder alone.
#   state_cli_test.sh PATH-TO-ovra-fake-service
set -euo pipefail
fake=$1
dir=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$dir"' EXIT

start() {
  # Made before the start: the shell opens it in the child, which may come after the first look.
  : >"$dir/out"
  "$fake" --port 0 --demo --state "$dir/state" >"$dir/out" 2>&1 &
  pid=$!
  url=""
  for _ in $(seq 1 300); do
    url=$(sed -n 's/^fake service listening on //p' "$dir/out")
    [[ -n $url ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $url ]] || { cat "$dir/out"; exit 1; }
  port=${url##*:}
  port=${port%/}
}
# The body of a control request, over a plain socket.
admin() {
  local method=$1 path=$2 body=${3:-}
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ovra-Fake-Admin: 1\r\nConnection: close\r\n' \
    "$method" "$path" >&3
  printf 'Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' "${#body}" "$body" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}
ulids() { grep -o '"ulid":"[0-9A-Z]*"' | sort -u; }

start
grep -q '^state: .*a new world' "$dir/out" || { cat "$dir/out"; exit 1; }
first=$(admin GET /_fake/state)
docs=$(printf '%s' "$first" | grep -o '"ulid":"[0-9A-Z]*","name":"Dokumente"' | cut -d'"' -f4)
[[ -n $docs ]] || { echo "no demo folder: $first"; exit 1; }
admin POST /_fake/items "{\"folder_ulid\":\"$docs\",\"name\":\"added-before-kill.txt\",\"content\":\"x\"}" >/dev/null
# Written while it runs: wait for the change to reach the folder, then kill it without a stop.
for _ in $(seq 1 600); do
  grep -q 'added-before-kill.txt' "$dir/state/state.json" 2>/dev/null && break
  sleep 0.1
done
grep -q 'added-before-kill.txt' "$dir/state/state.json" || { echo "the change was never written"; exit 1; }
before=$(admin GET /_fake/state)
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""

start
grep -q '^state: .*continues the world' "$dir/out" || { cat "$dir/out"; exit 1; }
after=$(admin GET /_fake/state)
diff <(printf '%s' "$before" | ulids) <(printf '%s' "$after" | ulids) ||
  { echo "the second run holds other folders or items"; exit 1; }
[[ $(printf '%s' "$before" | grep -o '"cursor":[0-9]*') == \
   $(printf '%s' "$after" | grep -o '"cursor":[0-9]*') ]] || { echo "the feed moved"; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=""

# A spoilt state: an error naming the file, and the file as it was.
printf '{"format":' >"$dir/state/state.json"
if "$fake" --port 0 --demo --state "$dir/state" >"$dir/out" 2>&1; then
  echo "a spoilt state was taken"
  exit 1
fi
grep -q 'cannot take the state back: .*state.json' "$dir/out" || { cat "$dir/out"; exit 1; }
[[ $(cat "$dir/state/state.json") == '{"format":' ]] || { echo "the spoilt state was replaced"; exit 1; }
echo ok
