/*
 * Stores sync jobs as a kind text plus JSON payload and raises the engine's pending count by one
 * for each job the store reports as added.
 */
#include "ovra_sync/internal/enqueue.h"

#include <string>
#include <utility>

namespace ovra_sync::engine {

ovra_core::Result<int64_t> enqueue_job(const Engine& engine, const ovra_state::JobKind& job) {
  auto payload = job.to_json();
  if (!payload) return std::unexpected(std::move(payload).error());
  auto id = ovra_state::store::enqueue_job(engine.store, job.kind_text(), *payload);
  if (!id) return id;
  adjust_pending_jobs(engine, 1);
  return id;
}

ovra_core::Result<std::optional<int64_t>> enqueue_job_once(const Engine& engine,
                                                           const ovra_state::JobKind& job) {
  auto payload = job.to_json();
  if (!payload) return std::unexpected(std::move(payload).error());
  auto id = ovra_state::store::enqueue_job_once(engine.store, job.kind_text(), *payload);
  // An empty inner optional is a success that added no job, so the count stays put; counting it
  // would leave the total one too high.
  if (id && *id) adjust_pending_jobs(engine, 1);
  return id;
}

ovra_core::Result<void> enqueue_remote_delete(const Engine& engine, std::string_view item_ulid) {
  auto id = enqueue_job_once(
      engine, ovra_state::JobKind{ovra_state::JobKind::ApplyDelete{std::string(item_ulid)}});
  // A delete that added no new job also passes as success.
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

}  // namespace ovra_sync::engine
