#!/usr/bin/env bash
# The build's parallelism: one compiler a core, as many as the available memory holds at about
# 1 GiB each, and at least one.
#
#   build_jobs_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs_of=$here/../build-jobs
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovra-build-jobs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0

# cores, MemAvailable (KiB, "-" for a kernel without it), MemFree, Cached, expected jobs
while read -r cores available free cached want; do
  meminfo=$scratch/meminfo
  {
    echo "MemTotal:       25165824 kB"
    echo "MemFree:        $free kB"
    [[ $available == - ]] || echo "MemAvailable:   $available kB"
    echo "Buffers:          102400 kB"
    echo "Cached:         $cached kB"
  } >"$meminfo"
  got=$("$jobs_of" "$cores" "$meminfo")
  if [[ $got != "$want" ]]; then
    echo "build_jobs_test: $cores cores, MemAvailable $available kB: $got jobs, want $want" >&2
    failed=1
  fi
done <<'CASES'
16 25165824 20000000 4000000 16
16 3145728 1000000 2000000 3
16 3670016 1000000 2000000 3
4 33554432 30000000 2000000 4
16 524288 100000 300000 1
16 0 0 0 1
16 - 2097152 3145728 5
CASES

# Without arguments it reads this machine and names a count between one and the cores.
got=$("$jobs_of")
if ! [[ $got =~ ^[0-9]+$ ]] || ((got < 1 || got > $(nproc))); then
  echo "build_jobs_test: this machine: '$got' jobs" >&2
  failed=1
fi
exit $failed
