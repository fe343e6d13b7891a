// The runtime of one paired account: its state store, API client and engine, the debounced watcher
// on its sync root, and the thread that runs its sync loop (`open_account_runtime` tells how it
// starts, `stop_account_runtime` how it ends).
//
// The runtime owns its threads: the loop's thread, which owns the watcher, belongs to the
// `SyncLoopThread` that every copy of the runtime shares; the last copy to go stops and joins it.
// The sync root's connection is not part of it (`AccountRuntimeOptions::connect_sync_root`).
//
// Thread safety: `AccountRuntime` is a value of shared handles; copies may be used from any thread.
// `open_account_runtime` and `stop_account_runtime` may be called from any thread except the
// runtime's own loop thread (stopping would wait for itself).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/settings/settings.h"
#include "ovra_api/client.h"
#include "ovra_core/error.h"
#include "ovra_core/threads.h"
#include "ovra_fs/debouncer.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/sync_loop.h"

namespace app {

// The thread of one account's sync loop and the stop shared by the account's engine and API
// client. Copies of a runtime share it; the last holder stops the loop and joins it (waiting up to
// `kJoinWait`; a loop that takes longer, or a holder on the loop's own thread, hands the thread to
// the process's owner, `ovra_core::process_threads`, which joins it once it has ended).
class SyncLoopThread {
 public:
  static constexpr std::chrono::seconds kJoinWait{10};

  // Runs `body` on a new thread. `shutdown` asks the loop to end (sends Shutdown); `stop` is the
  // source whose token the engine and the API client watch.
  SyncLoopThread(std::stop_source stop, std::function<void()> shutdown,
                 std::move_only_function<void()> body);
  ~SyncLoopThread();
  SyncLoopThread(const SyncLoopThread&) = delete;
  SyncLoopThread& operator=(const SyncLoopThread&) = delete;

  // Requests the stop and asks the loop to end; returns at once.
  void stop();

  // True once the loop has ended and dropped its engine copy and watcher.
  bool finished() const;

  // Waits until the loop has ended, then joins the thread; false when `timeout` passed first.
  bool join_for(std::chrono::milliseconds timeout);

 private:
  std::stop_source stop_;
  std::function<void()> shutdown_;
  std::shared_ptr<ovra_core::DoneSignal> done_;
  std::mutex join_mu_;
  std::thread thread_;
};

struct AccountRuntime {
  ovra_api::ApiClient api;
  ovra_sync::Engine engine;
  ovra_state::Store store;
  // The loop's thread (which first waits for its watcher to start).
  std::shared_ptr<SyncLoopThread> loop;
  // Set once the loop's start has looked for the folders moved while the program was stopped;
  // a placeholder pass before it would lay them out again at their old places.
  std::shared_ptr<std::atomic<bool>> looked_at_start = std::make_shared<std::atomic<bool>>(true);
};

struct AccountRuntimeOptions {
  // The watcher's timings.
  ovra_fs::watcher::DebouncedWatcher::Duration debounce =
      ovra_fs::watcher::DebouncedWatcher::kDebounce;
  ovra_fs::watcher::DebouncedWatcher::Duration watcher_tick =
      ovra_fs::watcher::DebouncedWatcher::kTick;
  // How often a watcher that failed to start is tried again.
  std::chrono::milliseconds watcher_retry{5000};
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
  // Whether a file of the sync folder was changed locally, where the placeholder layer can tell.
  ovra_sync::LocalChangeCheck local_change;
  // Makes a user's file that equals the server's the item's in-sync placeholder (files on demand).
  ovra_sync::LocalCopyAdopter adopt_local_copy;
  // Whether anything sits at a path of the sync folder, looked at underneath its mount.
  ovra_sync::EntryCheck entry_exists;
  // The item a placeholder of the sync folder stands for (files on demand).
  ovra_sync::PlaceholderItem placeholder_item;
  // The version a placeholder's content rests on (files on demand).
  ovra_sync::LocalVersionCheck local_version;
  // Registers and connects the account's sync root with the placeholder provider, once the runtime
  // exists. Not called when empty.
  std::function<void(const AccountRuntime&, const settings::AccountSettings&)> connect_sync_root;
  // Files on demand: called on the loop's thread once its watcher runs, before the loop starts;
  // blocks while the account's folder cannot show what the loop would change in it (its sync root
  // not mounted), and says why in the status. False: the runtime stopped first. Empty: the loop
  // starts at once.
  std::function<bool(const std::string& account_id, const ovra_sync::Engine&, std::stop_token)>
      await_folder;
  // Opens a file of the sync folder for its content without its mount (files on demand).
  ovra_sync::ContentOpener open_content;
  // Records with a placeholder the version its upload made (files on demand).
  ovra_sync::UploadedVersionRecorder uploaded_version;
};

// The engine's copy of a mapping list (every field but the display path).
std::vector<ovra_sync::EngineMapping> engine_mappings_for(
    const std::vector<settings::SyncMapping>& mappings);

// The engine's settings for an account: its poll interval, sync root and mappings; no mirror
// threshold; mirror mode off.
ovra_sync::EngineSettings engine_settings_for(const settings::AccountSettings& account);

// `open_account_runtime` opens the store at the account's `settings::state_db_path` (created with
// its folder when missing; the schema script runs on every open), builds the API client and the
// engine (mirror mode off unless the options say otherwise), creates the sync root, starts the
// debounced watcher (900 ms debounce, 225 ms tick) whose filter sends on the account's local-event
// channel and drops the paths in the engine's ignore set, and starts the sync loop on a thread of
// its own. The loop's thread owns the watcher, so the watcher lives exactly as long as the loop.
// A mount left at the sync root by a process that ended without unmounting is cleared before
// anything touches the folder. A watcher that cannot start is logged, its failure stays in the
// status's `last_error`, and the loop's thread tries again every `watcher_retry`; the loop starts
// (reconcile, polls) only once the watcher runs, so nothing claims to be in sync meanwhile (pause
// and resume only change the flag until then). A paused account is paused after its loop started,
// so the loop's start (guard mark, counts, initial reconcile) runs all the same.
//
// The runtime owns its threads: the loop's thread (which owns the watcher) belongs to the
// `SyncLoopThread` that every copy of the runtime shares. `stop_account_runtime` requests the
// runtime's stop (transfers under way break off between chunks, requests under way at once; the
// job they belonged to stays due and resumes later, as after a crash), sends Shutdown and waits
// for the loop's thread. When the last copy goes away, the loop is stopped and joined the same way;
// once every copy is gone the store's connections close. Replacing an entry of the context's
// registry stops the old runtime and waits for its store to close before the new one opens, so two
// loops never work on one account. Dropping the last copy waits for the loop, so it is never
// dropped under a lock of the application state.
//
// The sync root's registration and connection with the placeholder provider are not part of
// opening: the options carry them as `connect_sync_root`, run once the runtime exists; without one
// the account syncs without placeholders and a line says so.
//
// Opens the runtime. Errors: "invalid account id" (an id that cannot name a file),
// the store's errors ("opening sqlite pool: ..."), or the API client's ("bad url: ...");
// nothing is left running after an error.
ovra_core::Result<AccountRuntime> open_account_runtime(std::optional<std::string> token,
                                                       const settings::AccountSettings& account,
                                                       AccountRuntimeOptions options = {});

// Sends Shutdown (after requesting the runtime's stop) and waits up to `timeout` for the loop to
// end (its watcher stopped, its engine copy dropped). True when the loop has ended or never ran.
bool stop_account_runtime(const AccountRuntime& runtime,
                          std::chrono::milliseconds timeout = SyncLoopThread::kJoinWait);

// Stops the runtime as above, drops this copy and waits up to `timeout` for its store to close
// (which needs every other copy gone too). True when the store has closed.
bool close_account_runtime(AccountRuntime runtime,
                           std::chrono::milliseconds timeout = SyncLoopThread::kJoinWait);

// Says that the account syncs without placeholders (no `connect_sync_root` was given).
void log_no_placeholder_provider(const settings::AccountSettings& account);

// Opens the runtime and records a copy in the context's registry under the account id, then
// connects its sync root (the provider looks the runtime up in the registry). An earlier
// entry of the account is taken out first, stopped and closed (its active engine and store cleared
// when it was the active runtime, whose place the new runtime then takes); when its store does not
// close within `close_timeout`, nothing is opened ("the account's earlier runtime did not stop")
// and the earlier entry is gone from the registry.
template <class Context>
ovra_core::Result<AccountRuntime> open_account_runtime(
    std::optional<std::string> token, Context& context, const settings::AccountSettings& account,
    AccountRuntimeOptions options = {},
    std::chrono::milliseconds close_timeout = SyncLoopThread::kJoinWait) {
  auto take_entry = [&] {
    return context.runtimes.write([&](auto& map) {
      std::optional<AccountRuntime> out;
      if (auto it = map.find(account.id); it != map.end()) {
        out = std::move(it->second);
        map.erase(it);
      }
      return out;
    });
  };
  // Every step below runs outside the registry's lock: closing waits for a loop and a store.
  bool was_active = false;
  auto close_replaced = [&](std::optional<AccountRuntime> old) {
    if (!old) return true;
    const ovra_state::Pool* pool = &old->store.pool();
    if (context.active_store.write(
            [&](const auto& store) { return store && &store->pool() == pool; })) {
      was_active = true;
      context.active_engine.set(std::nullopt);
      context.active_store.set(std::nullopt);
    }
    return close_account_runtime(std::move(*old), close_timeout);
  };
  if (!close_replaced(take_entry())) {
    return ovra_core::fail("the account's earlier runtime did not stop");
  }
  auto connect = std::move(options.connect_sync_root);
  // The inner open neither connects nor says that nothing connects: that follows below.
  options.connect_sync_root = [](const AccountRuntime&, const settings::AccountSettings&) {};
  auto runtime = open_account_runtime(std::move(token), account, std::move(options));
  if (!runtime) return runtime;
  // The replaced runtime's client stopped with it: the new one takes over as the active runtime.
  auto make_active = [&] {
    context.active_client.set(runtime->api);
    context.active_engine.set(runtime->engine);
    context.active_store.set(runtime->store);
  };
  std::optional<AccountRuntime> raced;
  context.runtimes.write([&](auto& map) {
    auto [it, inserted] = map.try_emplace(account.id, *runtime);
    if (!inserted) {
      raced = std::move(it->second);
      it->second = *runtime;
    }
  });
  // Another open of the same account finished meanwhile: the later entry wins, the other stops.
  (void)close_replaced(std::move(raced));
  if (was_active) make_active();
  if (connect) {
    connect(*runtime, account);
  } else {
    log_no_placeholder_provider(account);
  }
  return runtime;
}

}  // namespace app
