#!/usr/bin/env bash
# Runs a test program as an ordinary user, as the program's users run it.
#
# As root: in a mount namespace of its own, it lays a copy of the FUSE device that everyone may
# open over /dev/fuse (as a desktop's is), mounts the FUSE control file system where a desktop
# has it, and runs the program with the ids of an unprivileged user (nobody), without groups or
# capabilities, with a scratch home and temporary folder that user owns. fusermount3 (setuid)
# mounts for it, as for a user. Nothing outside the namespace changes.
#
# Not root: the program's plain run was already an ordinary user's, so this one is skipped
# (exit 77, which CTest reports as skipped).
#
#   as_ordinary_user.sh SCRATCH PROGRAM [ARGS...]
#
# SCRATCH is a folder under which each run makes a fresh one of its own.
set -euo pipefail

if [ "$#" -lt 2 ]; then
  echo "usage: $0 SCRATCH PROGRAM [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "skipped: not root, so the plain run of these tests was already an ordinary user's;" \
    "the second run as an ordinary user needs root to set that user up" >&2
  exit 77
fi

user=nobody
uid=$(id -u "$user")
gid=$(id -g "$user")

if [ "${OVRA_IN_USER_NAMESPACE:-}" != 1 ]; then
  export OVRA_IN_USER_NAMESPACE=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi
unset OVRA_IN_USER_NAMESPACE

scratch_base=$1
shift
mkdir -p "$scratch_base"
scratch=$(mktemp -d "$scratch_base/run-XXXXXX")
chmod 0755 "$scratch"
# Mounts a failed test left behind in the namespace go with it; they must not keep the folder.
cleanup() {
  umount /dev/fuse 2>/dev/null || true
  awk -v s="$scratch/" 'index($2, s) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# The program and the scratch folder must be reachable by the user (a build under a home of mode
# 0700 is not).
for dir in "$(dirname "$1")" "$scratch"; do
  if ! setpriv --reuid="$uid" --regid="$gid" --clear-groups test -x "$dir" -a -r "$dir"; then
    echo "$dir cannot be reached by $user: build where other users can read (OVRA_BUILD_DIR)" >&2
    exit 1
  fi
done

# The device, open to everyone, on a small file system of its own.
mkdir "$scratch/dev"
mount -t tmpfs -o size=64k,mode=0755 ovra-dev "$scratch/dev"
mknod -m 0666 "$scratch/dev/fuse" c 10 229
mount --bind "$scratch/dev/fuse" /dev/fuse
if [ -d /sys/fs/fuse/connections ] && ! mountpoint -q /sys/fs/fuse/connections; then
  mount -t fusectl fusectl /sys/fs/fuse/connections
fi

home="$scratch/home"
mkdir -p "$home/tmp" "$home/run"
chmod 0700 "$home" "$home/run"
chown -R "$uid:$gid" "$home"

set +e
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$home" TMPDIR="$home/tmp" OVRA_TEST_TMP="$home/tmp" XDG_RUNTIME_DIR="$home/run" \
  XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" USER="$user" LOGNAME="$user" \
  setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all -- "$@"
rc=$?
set -e
exit "$rc"
