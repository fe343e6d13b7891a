// Batch revalidation after a lost change-feed cursor: asks the server which of the stored items
// still exist and evicts (local file and row) the ones it no longer returns.
//
// Only rows whose ulid has the length of a ULID (26) are asked about and can be evicted; the
// others still count in the total. Because an empty or truncated answer would wipe the local
// tree, the pass refuses to evict when 11 or more rows would go and they are more than half of all
// rows. A server without the batch endpoint (NotFound) skips the pass.
//
// Thread safety: runs inside the change poll on the sync loop's thread; holds no engine lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/internal/poll.h"

namespace ovra_sync::engine {

// ULIDs per batch request.
inline constexpr std::size_t kRevalidateBatchSize = 100;
// The guard: at least this many dropped rows ...
inline constexpr std::size_t kEvictionGuardFloor = 11;
// ... that are more than half of all rows are not evicted.

// The context of a failed batch request.
inline constexpr std::string_view kCtxBatchRevalidation = "batch revalidation";

// The pass (see above). Success also when the server has no batch endpoint. A failed batch request
// comes back under "batch revalidation" (its `ApiError` findable), a refusal as "refusing to evict
// d/total items — batch response looks incomplete", a failed eviction as its own error (the rows
// before it stay evicted, the later ones are left); the failed row is kept and an ApplyDelete job
// is queued to try it again. Evicts through `hooks.apply_remote_delete`.
ovra_core::Result<void> revalidate_items(const Engine& engine,
                                         const PollHooks& hooks = default_poll_hooks());

}  // namespace ovra_sync::engine
