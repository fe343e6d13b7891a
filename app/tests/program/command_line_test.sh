#!/usr/bin/env bash
# The program's command line: --help and --version answer on stdout with exit 0, anything else is
# refused with the usage on stderr and exit 2. None of them starts the program: no display is
# needed, and nothing is written to its data, state or runtime folders.
#
#   command_line_test.sh PROGRAM VERSION
set -euo pipefail
program=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovra-command-line.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "command_line_test: $*" >&2
  failed=1
}

# Runs the program with ARGS in empty scratch folders and no display; sets code, out, err.
run() {
  local home=$scratch/home
  rm -rf "$home" && mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
  code=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
    XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
    timeout 60 "$program" "$@" >"$scratch/out" 2>"$scratch/err" || code=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
  local left
  left=$(cd "$home" && find . -mindepth 1 ! -path ./runtime)
  [[ -z $left ]] || fail "$*: it started and wrote $left"
}

run --help
[[ $code == 0 ]] || fail "--help: exit $code ($err)"
[[ $out == "Usage: zelto-connect "* ]] || fail "--help: no usage on stdout: $out"
[[ $out == *--version* ]] || fail "--help: the usage names no --version: $out"
[[ -z $err ]] || fail "--help: wrote to stderr: $err"
help=$out

run -h
[[ $code == 0 && $out == "$help" && -z $err ]] || fail "-h: exit $code, not the usage: $out $err"

run --version
[[ $code == 0 ]] || fail "--version: exit $code ($err)"
[[ $out == "zelto-connect $version" ]] || fail "--version: '$out', want 'zelto-connect $version'"
[[ -z $err ]] || fail "--version: wrote to stderr: $err"

# Refused, with the argument named and the usage after it.
while IFS='|' read -r args named; do
  read -ra argv <<<"$args"
  run "${argv[@]}"
  [[ $code == 2 ]] || fail "$args: exit $code, want 2"
  [[ -z $out ]] || fail "$args: wrote to stdout: $out"
  [[ $err == *"$named"* ]] || fail "$args: the error does not say $named: $err"
  [[ $err == *"$help"* ]] || fail "$args: no usage on stderr: $err"
done <<'CASES'
--bogus|unknown option "--bogus"
-x|unknown option "-x"
--help=1|unknown option "--help=1"
--version --bogus|unknown option "--bogus"
--help extra|unexpected argument "extra"
extra|unexpected argument "extra"
CASES

exit $failed
