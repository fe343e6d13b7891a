#!/usr/bin/env bash
# The service started with --tokens takes back the tokens listed there and lists, when stopped,
# every token then valid: a device paired before a restart stays paired.
#   tokens_cli_test.sh PATH-TO-ovra-fake-service
set -euo pipefail
fake=$1
dir=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
printf 'kept-from-before 1\n' >"$dir/tokens"

# Made before the start: the shell opens it in the child, which may come after the first look.
: >"$dir/out"
"$fake" --port 0 --print-token --tokens "$dir/tokens" >"$dir/out" 2>&1 &
pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^fake service listening on //p' "$dir/out")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { cat "$dir/out"; exit 1; }
issued=$(sed -n 's/^token: //p' "$dir/out")
port=${url##*:}
port=${port%/}
# The status code of an authorised request, over a plain socket.
status() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/v2/sync/cursor HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n' \
    "$1" >&3
  printf 'Connection: close\r\n\r\n' >&3
  read -r _ answer _ <&3
  exec 3<&-
  echo "$answer"
}
[[ $(status kept-from-before) == 200 ]] || { echo "listed token refused"; exit 1; }
[[ $(status unknown) == 401 ]] || { echo "unknown token accepted"; exit 1; }

kill -TERM "$pid"
wait "$pid"
pid=""
sort "$dir/tokens" >"$dir/got"
printf '%s 1\nkept-from-before 1\n' "$issued" | sort >"$dir/want"
diff -u "$dir/want" "$dir/got"

printf 'not a list\n' >"$dir/tokens"
if "$fake" --port 0 --tokens "$dir/tokens" >"$dir/out" 2>&1; then
  echo "a malformed list was taken"
  exit 1
fi
grep -q 'is no list of "TOKEN USER-ID" lines' "$dir/out"
echo ok
