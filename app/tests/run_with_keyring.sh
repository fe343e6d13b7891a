#!/bin/sh
# Runs a test program with scratch XDG folders and either a private Secret Service
# (mode "keyring": gnome-keyring on its own session bus), no session bus at all (mode
# "no-keyring") or a session bus whose Secret Service the program provides itself (mode
# "silent-keyring"). The program learns the mode from OVRA_TEST_KEYRING (1, 0 or silent).
#
#   run_with_keyring.sh keyring|no-keyring|silent-keyring PROGRAM [ARGS...]
set -eu
mode=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovra-app-tests.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
export OVRA_TEST_TMP="$scratch/tmp"
mkdir -p "$OVRA_TEST_TMP"
unset SPDLOG_LEVEL NO_COLOR OVRA_API_URL

case "$mode" in
  keyring)
    export OVRA_TEST_KEYRING=1
    # The daemon reads the login keyring's password from stdin; an empty one would prompt.
    status=0
    dbus-run-session -- sh -c '
      printf scratch | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      "$@"' sh "$@" || status=$?
    exit $status
    ;;
  silent-keyring)
    # A session bus without a keyring; the test program stands in a Secret Service that never
    # answers.
    export OVRA_TEST_KEYRING=silent
    status=0
    dbus-run-session -- "$@" || status=$?
    exit $status
    ;;
  no-keyring)
    export OVRA_TEST_KEYRING=0
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-such-bus"
    status=0
    "$@" || status=$?
    exit $status
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac
