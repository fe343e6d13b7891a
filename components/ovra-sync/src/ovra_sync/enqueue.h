// Queueing a job through the engine, so that the status's pending-job count stays current.
//
// Thread safety: may run on any thread; one store statement, the status lock held only for the
// count's write.
#pragma once

#include <cstdint>

#include "ovra_core/error.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// `store::enqueue_job` with the job's kind text and JSON, then one more pending job in the status
// (`adjust_pending_jobs`). Returns the new job's id, or the encoding or store error (nothing
// queued, the count left alone).
ovra_core::Result<int64_t> enqueue_job(const Engine& engine, const ovra_state::JobKind& job);

}  // namespace ovra_sync::engine
