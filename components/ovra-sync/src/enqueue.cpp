#include "ovra_sync/enqueue.h"

namespace ovra_sync::engine {

ovra_core::Result<int64_t> enqueue_job(const Engine& engine, const ovra_state::JobKind& job) {
  auto payload = job.to_json();
  if (!payload) return std::unexpected(std::move(payload).error());
  auto id = ovra_state::store::enqueue_job(engine.store, job.kind_text(), *payload);
  if (!id) return id;
  adjust_pending_jobs(engine, 1);
  return id;
}

}  // namespace ovra_sync::engine
