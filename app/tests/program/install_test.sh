#!/bin/sh
# Installs the build into a scratch prefix and checks what a desktop finds there: the program, a
# desktop entry that desktop-file-validate accepts and whose Exec and Icon resolve, and the icon
# in every hicolor size.
#
#   install_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/ovra-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT INT TERM
fail() {
  echo "install_test: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/de.quorvane.zelto-connect-desktop.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"

program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -n "$program" ] || fail "the entry has no Exec"
found=$(PATH="$prefix/bin" command -v "$program") || fail "Exec $program is not in $prefix/bin"
[ -x "$found" ] || fail "$found is not executable"

icon=$(sed -n 's/^Icon=//p' "$entry")
[ -n "$icon" ] || fail "the entry has no Icon"
for size in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}x${size} icon at $png"
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  set -- $(od -An -tu1 -j16 -N8 "$png")
  width=$(( ($1 << 24) | ($2 << 16) | ($3 << 8) | $4 ))
  height=$(( ($5 << 24) | ($6 << 16) | ($7 << 8) | $8 ))
  [ "$width" -eq "$size" ] && [ "$height" -eq "$size" ] ||
    fail "the ${size}x${size} icon is ${width}x${height}"
done
echo "install_test: program, desktop entry and icons in place"
