#include "app/runtime/account_runtime.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/base/paths.h"
#include "app/base/private_files.h"
#include "ovra_core/channel.h"
#include "ovra_core/log.h"
#include "ovra_fs/watcher.h"
#include "platform/sync_root_connection.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ovra_fs::watcher::DebouncedWatcher;
using ovra_fs::watcher::LocalEvent;

constexpr ovra_core::log::Logger kLog("ZeltoConnect");

ovra_sync::EngineMapping engine_mapping(const settings::SyncMapping& m) {
  ovra_sync::EngineMapping out;
  out.id = m.id;
  out.folder_id = m.folder_id;
  out.local_path = m.local_path;
  out.include_subfolders = m.include_subfolders;
  out.enabled = m.enabled;
  out.excluded_folder_ids = m.excluded_folder_ids;
  out.excluded_local_paths = m.excluded_local_paths;
  return out;
}

// Creates the watcher with the account's filter and watches the sync root recursively.
struct WatcherTimings {
  DebouncedWatcher::Duration debounce;
  DebouncedWatcher::Duration tick;
  std::chrono::milliseconds retry;
};

ovra_core::Result<std::unique_ptr<DebouncedWatcher>> start_watcher(
    const WatcherTimings& timings, const fs::path& root, ovra_core::Sender<LocalEvent> tx,
    std::shared_ptr<ovra_fs::watcher::IgnoreSet> ignore, ovra_sync::WallClock clock) {
  // A file the program just made (a placeholder) and someone removes or renames at once is not
  // a file that came and went: what the program placed is gone or moved.
  auto own_arrival = [ignore](const fs::path& path) { return ignore->made_by_program(path); };
  // Renames and removals are judged as they happen: the program's own stay hidden, and another
  // program's stay reported (never merged into one of the program's), whatever the ignore set
  // says by the time they are delivered. Writes are judged when delivered, as before: a
  // hydration's entry lasts a moment past its end, and a write right after it is someone's edit.
  auto own_operation = [ignore](const ovra_fs::watcher::DebouncedEvent& event) {
    using ovra_fs::watcher::EventKind;
    using ovra_fs::watcher::ModifyKind;
    const bool name_or_removal =
        event.kind == EventKind::kRemove ||
        (event.kind == EventKind::kModify && event.modify == ModifyKind::kName);
    return name_or_removal && ovra_fs::watcher::hides_event(*ignore, event);
  };
  // Removals carry the engine's time of their report: a delete's hold runs from then, however
  // long a transfer keeps the loop from taking it.
  ovra_fs::watcher::EventHandler handler{std::move(tx), std::move(ignore), std::move(clock)};
  auto watcher = DebouncedWatcher::create(
      timings.debounce, timings.tick,
      [handler = std::move(handler)](const ovra_fs::watcher::Batch& batch) mutable {
        ovra_fs::watcher::handle_debounced_events(handler, batch);
      },
      std::move(own_arrival), std::move(own_operation));
  if (!watcher)
    return std::unexpected(std::move(watcher.error()).context("creating debounced watcher"));
  if (auto watched = (*watcher)->watch(root); !watched) {
    return std::unexpected(std::move(watched.error()).context("watching root"));
  }
  return std::move(*watcher);
}

// What the status says while the watcher cannot start; cleared once it runs.
std::string watcher_failure_text(const ovra_core::Error& error) {
  return "file watcher failed to start — local changes will not sync: " + error.outermost_message();
}

void report_watcher_failure(const ovra_sync::Engine& engine, const fs::path& root,
                            const ovra_core::Error& error) {
  kLog.error("file watcher failed to start — local changes will not sync",
             {{"error", error.full_message()}, {"root", root.string()}});
  ovra_sync::engine::set_last_error(engine, watcher_failure_text(error));
}

// Starts the watcher again every `timings.retry` until it runs (the failure stays in the status
// meanwhile); null once the runtime stops first.
std::unique_ptr<DebouncedWatcher> retry_watcher(const WatcherTimings& timings, const fs::path& root,
                                                const ovra_core::Sender<LocalEvent>& tx,
                                                const ovra_sync::Engine& engine,
                                                const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::string shown;
  while (true) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, timings.retry, [] { return false; }) || stop.stop_requested()) {
        return nullptr;
      }
    }
    // A mount left behind may be what keeps it from starting.
    platform::clear_stale_mount(root);
    std::error_code ec;
    fs::create_directories(root, ec);
    auto watcher = start_watcher(timings, root, tx, engine.ignore, engine.clock);
    if (watcher) {
      const std::string failed = ovra_sync::engine::status_snapshot(engine).last_error.value_or("");
      if (failed.starts_with("file watcher failed to start")) {
        ovra_sync::engine::set_last_error(engine, std::nullopt);
      }
      kLog.info("file watcher started", {{"root", root.string()}});
      return std::move(*watcher);
    }
    // Logged once per kind of failure; the status always holds the latest.
    const std::string text = watcher_failure_text(watcher.error());
    if (text != shown) {
      kLog.warn("file watcher still failing to start",
                {{"error", watcher.error().full_message()}, {"root", root.string()}});
      shown = text;
    }
    ovra_sync::engine::set_last_error(engine, text);
  }
}

// Opens the account's store: its folder and its files made private to the user first.
ovra_core::Result<ovra_state::Store> open_account_store(const settings::AccountSettings& account,
                                                        ovra_state::StoreOptions options) {
  auto db_path = settings::state_db_path(account.id);
  if (!db_path) return std::unexpected(std::move(db_path.error()));
  // Failures here show when the store opens. The database engine gives its "-wal" and "-shm"
  // files the database file's mode.
  (void)create_private_dir(db_path->parent_path());
  (void)create_private_file(*db_path);
  for (const char* companion : {"-wal", "-shm"}) {
    narrow_to_owner(db_path->string() + companion);
  }
  return ovra_state::store::open(*db_path, std::move(options));
}

// The engine's options: the runtime's stop and notifier, and the hooks the caller gave.
ovra_sync::EngineOptions engine_options_for(const AccountRuntimeOptions& options,
                                            std::stop_token stop,
                                            std::shared_ptr<ovra_core::Notifier> notifier) {
  ovra_sync::EngineOptions engine_options;
  engine_options.stop = std::move(stop);
  if (options.clock) engine_options.clock = options.clock;
  engine_options.notifier = std::move(notifier);
  engine_options.has_local_content = options.has_local_content;
  engine_options.local_change = options.local_change;
  engine_options.adopt_local_copy = options.adopt_local_copy;
  engine_options.entry_exists = options.entry_exists;
  engine_options.placeholder_item = options.placeholder_item;
  engine_options.local_version = options.local_version;
  engine_options.open_content = options.open_content;
  engine_options.uploaded_version = options.uploaded_version;
  return engine_options;
}

// The body of the loop's thread, which owns the watcher: it starts the watcher again until it
// runs, waits while the account's folder cannot show the loop's changes (`await_folder`), and only
// then runs the sync loop; the watcher goes as the loop ends. Ends early, without running the
// loop, once the runtime stops first. Events that arrive meanwhile wait in the channel; the
// reconcile sees the rest.
struct LoopThreadBody {
  std::unique_ptr<DebouncedWatcher> watcher;  // null: it failed to start; started again here
  ovra_sync::Engine engine;
  ovra_core::Receiver<ovra_sync::EngineCommand> control;
  ovra_core::Receiver<LocalEvent> events;
  ovra_core::Sender<LocalEvent> events_tx;  // for a watcher started here
  std::shared_ptr<ovra_core::Notifier> notifier;
  fs::path root;
  std::stop_token stop;
  WatcherTimings timings;
  ovra_sync::SyncLoopOptions loop_options;
  decltype(AccountRuntimeOptions::await_folder) await_folder;
  std::string account_id;

  void operator()() {
    if (!watcher) {
      watcher = retry_watcher(timings, root, events_tx, engine, stop);
      if (!watcher) return;
    }
    if (await_folder && !await_folder(account_id, engine, stop)) return;
    {
      // Only the sender the watcher's handler holds may keep the channel open.
      auto dropped = std::move(events_tx);
    }
    // A removal made just before a quit would otherwise be lost with the debounce.
    loop_options.flush_events = [this] { watcher->finish(); };
    ovra_sync::engine::run(std::move(engine), std::move(control), std::move(events),
                           std::move(notifier), std::move(loop_options));
    watcher.reset();  // the watcher lives exactly as long as the loop
  }
};

}  // namespace

SyncLoopThread::SyncLoopThread(std::stop_source stop, std::function<void()> shutdown,
                               std::move_only_function<void()> body)
    : stop_(std::move(stop)),
      shutdown_(std::move(shutdown)),
      done_(std::make_shared<ovra_core::DoneSignal>()) {
  // The thread holds `done_` only, never this object, so the last holder can wait for it.
  thread_ = std::thread([done = done_, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // whatever the body still held goes before the loop counts as ended
    done->set();
  });
}

SyncLoopThread::~SyncLoopThread() {
  stop();
  std::lock_guard lock(join_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() != std::this_thread::get_id() && done_->wait_for(kJoinWait)) {
    thread_.join();
    return;
  }
  kLog.warn("sync loop still running as its runtime goes; the process will join it");
  ovra_core::process_threads().adopt(std::move(thread_), done_);
}

void SyncLoopThread::stop() {
  stop_.request_stop();
  if (shutdown_) shutdown_();
}

bool SyncLoopThread::finished() const { return done_->is_set(); }

bool SyncLoopThread::join_for(std::chrono::milliseconds timeout) {
  if (!done_->wait_for(timeout)) return false;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

std::vector<ovra_sync::EngineMapping> engine_mappings_for(
    const std::vector<settings::SyncMapping>& mappings) {
  std::vector<ovra_sync::EngineMapping> out;
  out.reserve(mappings.size());
  for (const auto& m : mappings) out.push_back(engine_mapping(m));
  return out;
}

ovra_sync::EngineSettings engine_settings_for(const settings::AccountSettings& account) {
  ovra_sync::EngineSettings s;
  s.poll_interval_secs = account.poll_interval_secs;
  s.mirror_threshold_bytes = std::nullopt;
  s.sync_root = account.sync_root;
  s.mappings = engine_mappings_for(account.mappings);
  s.mirror_files = false;
  return s;
}

ovra_core::Result<AccountRuntime> open_account_runtime(std::optional<std::string> token,
                                                       const settings::AccountSettings& account,
                                                       AccountRuntimeOptions options) {
  auto store = open_account_store(account, std::move(options.store));
  if (!store) return std::unexpected(std::move(store.error()));

  // One stop for the engine and its client: requests under way break off with the transfer.
  std::stop_source stop;
  options.http_limits.stop = stop.get_token();
  auto api =
      ovra_api::ApiClient::create(account.api_base_url, std::move(token), options.http_limits);
  if (!api) return std::unexpected(ovra_api::to_error(std::move(api.error())));

  auto settings = engine_settings_for(account);
  settings.mirror_files = options.mirror_files;
  auto notifier = std::make_shared<ovra_core::Notifier>();
  auto [engine, control] = ovra_sync::engine::new_engine(
      *api, *store, std::move(settings), engine_options_for(options, stop.get_token(), notifier));
  // Before any placeholder pass can make files for the rows of deletions still held.
  ovra_sync::engine::restore_held_deletes(engine);

  std::error_code ec;
  // A mount left by a process that ended without unmounting fails every access to the folder
  // ("Transport endpoint is not connected"): it goes before anything here touches the folder.
  platform::clear_stale_mount(account.sync_root);
  fs::create_directories(account.sync_root, ec);  // a failure shows when the watcher starts

  auto [events_tx, events_rx] = ovra_core::make_channel<LocalEvent>(notifier);
  const WatcherTimings timings{options.debounce, options.watcher_tick, options.watcher_retry};
  std::unique_ptr<DebouncedWatcher> watcher;
  if (auto started =
          start_watcher(timings, account.sync_root, events_tx, engine.ignore, engine.clock);
      started) {
    watcher = std::move(*started);
  } else {
    report_watcher_failure(engine, account.sync_root, started.error());
  }

  auto looked_at_start = std::make_shared<std::atomic<bool>>(false);
  options.loop.after_start_look = [looked_at_start] { looked_at_start->store(true); };
  auto loop = std::make_shared<SyncLoopThread>(
      stop,
      [control_tx = engine.control]() mutable {
        (void)control_tx.send(ovra_sync::EngineCommand::Shutdown);
      },
      LoopThreadBody{std::move(watcher), engine, std::move(control), std::move(events_rx),
                     std::move(events_tx), notifier, account.sync_root, stop.get_token(), timings,
                     std::move(options.loop), std::move(options.await_folder), account.id});

  if (account.paused) ovra_sync::engine::pause(engine);

  AccountRuntime runtime{std::move(*api), std::move(engine), std::move(*store), std::move(loop),
                         std::move(looked_at_start)};
  if (options.connect_sync_root) {
    options.connect_sync_root(runtime, account);
  } else {
    log_no_placeholder_provider(account);
  }
  return runtime;
}

void log_no_placeholder_provider(const settings::AccountSettings& account) {
  kLog.info("no placeholder provider on this build; sync root not connected",
            {{"account", account.id}});
}

bool stop_account_runtime(const AccountRuntime& runtime, std::chrono::milliseconds timeout) {
  if (!runtime.loop) return true;
  runtime.loop->stop();
  return runtime.loop->join_for(timeout);
}

bool close_account_runtime(AccountRuntime runtime, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool stopped = stop_account_runtime(runtime, timeout);
  auto closed = runtime.store.closed_signal();
  {
    // This copy goes; the store closes once the loop's copy and every other one have gone too.
    AccountRuntime dropped = std::move(runtime);
  }
  return stopped && closed->wait_until(deadline);
}

}  // namespace app
