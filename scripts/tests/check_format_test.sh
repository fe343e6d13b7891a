#!/usr/bin/env bash
# The format check: a tracked file off the format fails it, a formatted one and an untracked one
# off the format do not.
#
#   check_format_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../check-format
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovra-check-format.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Another clang-format than the repository's: the check skips, and so does this test.
mkdir -p "$scratch/empty"
git -C "$scratch/empty" init -q
status=0
"$check" "$scratch/empty" >/dev/null 2>&1 || status=$?
if [[ $status == 77 ]]; then exit 77; fi
failed=0

# what the tracked file holds, whether an untracked file off the format lies beside it, want
while IFS='|' read -r text untracked want; do
  tree=$scratch/tree
  rm -rf "$tree"
  mkdir -p "$tree/src"
  cp "$here/../../.clang-format" "$tree/"
  printf '%b' "$text" >"$tree/src/x.cpp"
  git -C "$tree" init -q
  git -C "$tree" add .clang-format src/x.cpp
  if [[ $untracked == yes ]]; then printf 'int  y ;\n' >"$tree/src/y.cpp"; fi
  status=0
  "$check" "$tree" >"$scratch/out" 2>&1 || status=$?
  if [[ $status != "$want" ]]; then
    echo "check_format_test: '$text' (untracked beside: $untracked): exit $status, want $want" >&2
    cat "$scratch/out" >&2
    failed=1
  fi
done <<'CASES'
int x = 1;\n|no|0
int x = 1;\n|yes|0
int  x=1 ;\n|no|1
int f() { return 1; }\n\nint g(int a) {\n  if (a > 0) return a;\n  return -a;\n}\n|no|0
int f() {\n  return 1;\n}\n|no|1
CASES
exit $failed
