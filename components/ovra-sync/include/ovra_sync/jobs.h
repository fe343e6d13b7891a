// The job runner: works through the account's persistent job queue (table jobs).
//
// One pass takes the due pending jobs one at a time, lowest id first, runs each to completion and
// records its outcome in its row: done, or failed with the retry delay of its error
// (`job_retry_delay_secs`), for good at the tenth failure. The pass ends when no pending job is
// due, when the queue cannot be read, or when a job's outcome cannot be recorded (the job would
// otherwise be due again at once and run in a loop), or when the engine's stop is requested: a job
// broken off by it is not recorded, so it stays due as after a crash. The status's pending-job
// count is recounted after every job and at the end of the pass, when `last_error` also comes to
// name a file that still fails (`failing_file_error`). A pass first makes due the waiting uploads
// whose missing content has arrived since (`engine::upload_content_arrived`).
//
// Downloads and uploads are run by download.h and upload.h, a move made on the server by
// `apply_move` here. Folder refreshes and remote deletes belong to reconcile.h; the runner reaches
// them through `JobHandlers`, which tests may replace.
//
// Thread safety: one pass at a time per engine (the account's sync loop is the only caller). A pass
// blocks its thread on the network and the disk; it holds no engine lock across either.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ovra_core/error.h"
#include "ovra_state/job_kind.h"
#include "ovra_sync/engine.h"

namespace ovra_sync {

// The job kinds that other engine modules carry out. An empty function fails its jobs with "<kind>
// jobs are not available", so they are retried later rather than lost.
struct JobHandlers {
  // `refresh_folder` jobs: the folder ulid, or none for the whole tree.
  std::function<ovra_core::Result<void>(const Engine&, const std::optional<std::string>&)>
      refresh_folder;
  // `apply_delete` jobs: the item ulid.
  std::function<ovra_core::Result<void>(const Engine&, std::string_view)> apply_remote_delete;
};

namespace engine {

// A job's tenth failure marks it failed for good (the store's `mark_job_failed`).
inline constexpr int64_t kMaxJobAttempts = 10;

// The handlers the runner uses when none are given: `refresh_folder` and `apply_remote_delete` of
// reconcile.h.
const JobHandlers& default_job_handlers();

// Runs due jobs until none is due (see above). Failures are recorded in the job rows and logged;
// nothing is returned. `before_next_job`, when set, runs after each job before the next is looked
// for: the sync loop takes there the local events that came meanwhile, so that a change (a delete
// the guard is to hold) never waits for the whole pass.
void run_due_jobs(const Engine& engine, const JobHandlers& handlers = default_job_handlers(),
                  const std::function<void()>& before_next_job = {});

// Runs one decoded job (no queue bookkeeping). An upload's success value is dropped.
ovra_core::Result<void> run_job(const Engine& engine, const ovra_state::JobKind& job,
                                const JobHandlers& handlers = default_job_handlers());

// Applies a move or rename made on the server: fetches the item, moves the local file (when there
// is one) to the item's folder under its sanitised name and rewrites the item's row. The local
// file is never moved onto a different existing file, and a parent folder without a usable local
// path fails the job instead of writing relative to the working directory.
ovra_core::Result<void> apply_move(const Engine& engine, std::string_view item_ulid);

// The local folder that holds the items of `folder_ulid` (none: the sync root): the folder row's
// path, or the sync root when the store has no row. Fails for a store error and for a folder whose
// path is empty or relative.
ovra_core::Result<std::filesystem::path> local_parent_dir(
    const Engine& engine, const std::optional<std::string>& folder_ulid);

// Fails for good (errors.h) when `file_name`, the local name of item `item_ulid` (`server_name` on
// the server), can never be an entry of `dir`: the error names the item and why. Nothing is
// touched.
ovra_core::Result<void> check_local_name(const std::filesystem::path& dir,
                                         const std::string& file_name, std::string_view item_ulid,
                                         std::string_view server_name);

// The local paths of the files whose upload job is pending (due or waiting for a retry), and the
// new paths of files whose put-off rename is pending. Such a file is ours on its way up, even when
// the server already made its item and the job has not learnt of it yet (the answer was lost to
// a stop or a crash); a renamed file's later edit goes up once its rename went through.
ovra_core::Result<std::unordered_set<std::string>> pending_upload_paths(const Engine& engine);

// The status text of the file whose job failed longest ago and still fails: its latest job is
// waiting to be retried or was given up, and the file is still there. Else a file right in the
// sync root, which the server never takes (it keeps no files there). None when no file fails.
// `run_due_jobs` ends each pass by putting it in `last_error` (unless an error of another origin
// is shown) or by taking back the one it put there.
ovra_core::Result<std::optional<std::string>> failing_file_error(const Engine& engine);

}  // namespace engine
}  // namespace ovra_sync
