// The runtime of one paired account: its state store, API client and engine, the debounced watcher
// on its sync root, and the thread that runs its sync loop.
//
// `open_account_runtime` opens the store at the account's `settings::state_db_path` (created with
// its folder when missing; the schema script runs on every open), builds the API client and the
// engine (mirror mode off unless the options say otherwise), creates the sync root, starts the
// debounced watcher (900 ms debounce, 225 ms tick) whose filter sends on the account's local-event
// channel and drops the paths in the engine's ignore set, and starts the sync loop on a thread of
// its own. The loop's thread owns the watcher, so the watcher lives exactly as long as the loop.
// A watcher that cannot start is logged and leaves a runtime without a loop (nothing polls; pause
// and resume only change the flag). A paused account is paused after its loop started, so the
// loop's start (guard mark, counts, initial reconcile) runs all the same.
//
// The loop runs until the engine receives Shutdown. `stop_account_runtime` sends it and waits for
// the loop's thread; once every copy of the runtime is gone too, the store's connections are
// closed. Dropping copies without stopping leaves the loop running (a replaced registry entry
// keeps its loop until someone stops it).
//
// The sync root's registration and connection with the placeholder provider are not part of
// opening: the options carry them as `connect_sync_root`, run once the runtime exists; without one
// the account syncs without placeholders and a line says so.
//
// Thread safety: `AccountRuntime` is a value of shared handles; copies may be used from any thread.
// `open_account_runtime` and `stop_account_runtime` may be called from any thread except the
// runtime's own loop thread (stopping would wait for itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "ovra_api/client.h"
#include "ovra_core/error.h"
#include "ovra_fs/debouncer.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/sync_loop.h"

namespace app {

// The thread of one account's sync loop. Copies of a runtime share it. When the last holder goes
// away while the loop still runs, the thread is left to finish on its own (the loop ends at
// Shutdown); a finished thread is joined.
class SyncLoopThread {
 public:
  explicit SyncLoopThread(std::move_only_function<void()> body);
  ~SyncLoopThread();
  SyncLoopThread(const SyncLoopThread&) = delete;
  SyncLoopThread& operator=(const SyncLoopThread&) = delete;

  // True once the loop has ended and dropped its engine copy and watcher.
  bool finished() const;

  // Waits until the loop has ended, then joins the thread; false when `timeout` passed first.
  bool join_for(std::chrono::milliseconds timeout);

 private:
  struct Done {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Done> done_;
  std::mutex join_mu_;
  std::thread thread_;
};

struct AccountRuntime {
  ovra_api::ApiClient api;
  ovra_sync::Engine engine;
  ovra_state::Store store;
  // The loop's thread; null when the watcher failed and no loop runs.
  std::shared_ptr<SyncLoopThread> loop;
};

struct AccountRuntimeOptions {
  // The watcher's timings.
  ovra_fs::watcher::DebouncedWatcher::Duration debounce =
      ovra_fs::watcher::DebouncedWatcher::kDebounce;
  ovra_fs::watcher::DebouncedWatcher::Duration watcher_tick =
      ovra_fs::watcher::DebouncedWatcher::kTick;
  // Whether the engine writes file contents itself (download jobs). Off for the application, where
  // contents arrive through hydration on demand; on for headless runs and tests.
  bool mirror_files = false;
  // Limits of the API client's requests.
  ovra_api::HttpLimits http_limits{};
  // The engine's wall clock; the system clock unless set.
  ovra_sync::WallClock clock;
  // The store's pool settings and clock (the defaults for the application).
  ovra_state::StoreOptions store{};
  // Options of the sync loop (a shorter poll interval, hooks); the defaults for the application.
  ovra_sync::SyncLoopOptions loop{};
  // Whether a local file's content is present; placeholders still waiting for their bytes must
  // never be uploaded. Empty: every file counts as holding its content (no placeholder provider).
  ovra_sync::ContentCheck has_local_content;
  // Registers and connects the account's sync root with the placeholder provider, once the runtime
  // exists. Not called when empty.
  std::function<void(const AccountRuntime&, const settings::AccountSettings&)> connect_sync_root;
};

// The engine's copy of a mapping list (every field but the display path).
std::vector<ovra_sync::EngineMapping> engine_mappings_for(
    const std::vector<settings::SyncMapping>& mappings);

// The engine's settings for an account: its poll interval, sync root and mappings; no mirror
// threshold; mirror mode off.
ovra_sync::EngineSettings engine_settings_for(const settings::AccountSettings& account);

// Opens the runtime (see above). Errors: "invalid account id" (an id that cannot name a file),
// the store's errors ("opening sqlite pool: ..."), or the API client's ("bad url: ...");
// nothing is left running after an error.
ovra_core::Result<AccountRuntime> open_account_runtime(std::optional<std::string> token,
                                                       const settings::AccountSettings& account,
                                                       AccountRuntimeOptions options = {});

// Opens the runtime and records a copy in the context's registry under the account id, replacing
// an earlier entry (whose loop, if any, keeps running until it is stopped).
template <class Context>
ovra_core::Result<AccountRuntime> open_account_runtime(std::optional<std::string> token,
                                                       Context& context,
                                                       const settings::AccountSettings& account,
                                                       AccountRuntimeOptions options = {}) {
  auto runtime = open_account_runtime(std::move(token), account, std::move(options));
  if (!runtime) return runtime;
  std::optional<AccountRuntime> replaced;
  context.runtimes.write([&](auto& map) {
    auto [it, inserted] = map.try_emplace(account.id, *runtime);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = *runtime;
    }
  });
  // Dropped outside the registry's lock: the last copy may close a connection pool.
  replaced.reset();
  return runtime;
}

// Sends Shutdown and waits up to `timeout` for the loop to end (its watcher stopped, its engine
// copy dropped). True when the loop has ended or never ran.
bool stop_account_runtime(const AccountRuntime& runtime,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace app
