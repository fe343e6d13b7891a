#!/usr/bin/env bash
# The layer check: an include that goes up (between the folders of app/, from platform/, shell/ and
# update/, from a component into app/), a folder with no layer, an include that goes down, and a
# component's internal header included from outside its sources and unit tests.
#
#   check_layers_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../check-layers
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovra-check-layers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0

# file to write, the line it holds, expected exit status
while IFS='|' read -r file line want; do
  tree=$scratch/tree
  rm -rf "$tree"
  mkdir -p "$tree/components/ovra-core/src" "$tree/app/base" "$tree/app/program"
  mkdir -p "$tree/$(dirname "$file")"
  echo "$line" >"$tree/$file"
  status=0
  "$check" "$tree" >"$scratch/out" 2>&1 || status=$?
  if [[ $status != "$want" ]]; then
    echo "check_layers_test: $file with '$line': exit $status, want $want" >&2
    cat "$scratch/out" >&2
    failed=1
  fi
done <<'CASES'
app/program/main.cpp|#include "app/base/logging.h"|0
app/base/logging.cpp|#include "app/program/program.h"|1
app/base/logging.cpp|  #  include <app/bridge/command_table.h>|1
app/tests/base/logging_test.cpp|#include "app/program/program.h"|0
components/ovra-sync/src/x.cpp|#include "ovra_state/store.h"|0
components/ovra-state/src/x.cpp|#include "ovra_sync/engine.h"|1
components/ovra-state/tests/x_test.cpp|#include "ovra_sync/engine.h"|0
app/gadgets/x.cpp|#include "app/base/logging.h"|1
app/base/x.cpp|#include "platform/placeholder.h"|0
app/tray/x.cpp|#include <shell/app.h>|0
app/platform/src/x.cpp|#include "shell/app.h"|1
app/shell/src/x.cpp|#include "update/updater.h"|1
app/update/src/x.cpp|#include "app/base/logging.h"|1
components/ovra-core/src/x.cpp|#include "app/base/logging.h"|1
components/ovra-sync/include/ovra_sync/x.h|#include "platform/placeholder.h"|1
components/ovra-fs/src/x.cpp|#include "shell/app.h"|1
components/ovra-sync/src/x.cpp|#include "ovra_sync/internal/upload.h"|0
components/ovra-sync/tests/x_test.cpp|#include "ovra_sync/internal/upload.h"|0
components/ovra-sync/include/ovra_sync/x.h|#include "ovra_sync/internal/upload.h"|1
components/ovra-state/tests/x_test.cpp|#include "ovra_sync/internal/upload.h"|1
app/base/x.cpp|#include "ovra_sync/internal/upload.h"|1
app/tests/base/x_test.cpp|#include "ovra_sync/internal/paths.h"|1
bench/x_bench.cpp|  #  include <ovra_sync/internal/reconcile.h>|1
tests/x_test.cpp|#include "ovra_state/internal/schema.h"|1
tools/x.cpp|#include "ovra_sync/internal/upload.h"|1
app/base/x.cpp|#include "ovra_sync/jobs.h"|0
CASES
exit $failed
