// Queueing a job through the engine, so that the status's pending-job count stays current.
//
// Thread safety: may run on any thread; one store statement, the status lock held only for the
// count's write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// `store::enqueue_job` with the job's kind text and JSON, then one more pending job in the status
// (`adjust_pending_jobs`). Returns the new job's id, or the encoding or store error (nothing
// queued, the count left alone).
ovra_core::Result<int64_t> enqueue_job(const Engine& engine, const ovra_state::JobKind& job);

// `enqueue_job` unless the same job is pending already (`store::enqueue_job_once`): the new job's
// id, or nothing (the count left alone) when it was queued before.
ovra_core::Result<std::optional<int64_t>> enqueue_job_once(const Engine& engine,
                                                           const ovra_state::JobKind& job);

// Queues the removal of an item the server deleted: one `apply_delete` job, however often the
// delete is seen (the feed, a page fetched again, a read the server refused) before it has run.
ovra_core::Result<void> enqueue_remote_delete(const Engine& engine, std::string_view item_ulid);

}  // namespace ovra_sync::engine
