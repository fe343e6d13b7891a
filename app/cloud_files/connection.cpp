// Sync-root connection, hydration on demand and the dehydration acknowledgement.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/base/tasks.h"
#include "app/base/utf8.h"
#include "app/cloud_files/internal.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/store.h"
#include "ovra_sync/download.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/item_revalidation.h"
#include "ovra_sync/policy.h"
#include "platform/platform_error.h"

namespace app::windows_cfapi {
namespace {

using detail::kAppLog;
using detail::kLog;

std::mutex g_connection_mu;
std::optional<SyncRootConnection> g_connection;

// The tasks of the connection's session (its placeholder passes, the state-database watch). A
// release stops them and waits for them before the unmount: a pass still at work would keep the
// mount busy (a folder opened through it, a file written through it), and the unmount would have
// to cut the connection instead of ending it cleanly.
struct SessionTasks {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
std::shared_ptr<SessionTasks> g_session;  // of `g_connection`, guarded by `g_connection_mu`
// How long a release waits for the session's tasks to end.
constexpr std::chrono::seconds kSessionStopWait{10};

int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Files being hydrated, counted, so that the first hydration to end does not shorten the ignore
// entry of another one still writing the same file.
//
// Once a hydration ends, its own writes may still be on their way through the watcher's debounce,
// and so may a user's edit made right after. An edit always hydrates the whole file first, so a
// file whose content is now complete keeps no entry: its events go through, and the upload side
// finds unchanged bytes without sending them. Only a file still partly absent (a program read a
// range) is ignored a few seconds more.
class HydratingFiles {
 public:
  void begin(IgnoreSet& ignore, const std::string& path) {
    std::lock_guard lock(mu_);
    ++count_[path];
    ignore.ignore_writes(path, kHydrationIgnoreSecs);
  }

  void end(IgnoreSet& ignore, const std::string& path, uint64_t settle_secs) {
    std::lock_guard lock(mu_);
    auto it = count_.find(path);
    if (it == count_.end()) return;
    if (--it->second > 0 && settle_secs > 0) return;
    if (it->second == 0) count_.erase(it);
    ignore.ignore_writes(path, settle_secs);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> count_;
};

// Seconds the file's events stay ignored after its hydration ended (see HydratingFiles).
uint64_t settle_secs(const Result<std::optional<platform::PlaceholderState>>& state, bool changed) {
  if (changed || !state || !*state || (*state)->fully_present()) return 0;
  return kHydrationSettleSecs;
}

HydratingFiles& hydrating_files() {
  static HydratingFiles files;
  return files;
}

}  // namespace

const CloudFilesOps& platform_ops() {
  static const CloudFilesOps ops{
      .transfer_data = platform::transfer_data,
      .fail_transfer = platform::fail_transfer,
      .report_progress = platform::report_progress,
      .mark_in_sync = platform::confirm_in_sync,
      .state = platform::get_placeholder_state,
      .stream_extent = platform::stream_extent,
      .transfer_batch = platform::transfer_batch,
      .follow_version_for_fetch = platform::follow_version_for_fetch,
  };
  return ops;
}

// ---- Connection ----

namespace {

// Serialises connecting and releasing the record with its connection, so a connect never finds
// the file system of a record just released still mounted.
std::mutex g_connect_mu;

// Where each account's connect stands, for the loops that wait for it.
struct AccountConnect {
  enum class State { kConnecting, kConnected, kUnavailable } state = State::kConnecting;
  std::string reason;  // why it is unavailable
  fs::path root;
  std::weak_ptr<AppContext> app;
};
std::mutex g_accounts_mu;
std::condition_variable_any g_accounts_cv;
std::map<std::string, AccountConnect> g_accounts;
std::uint64_t g_accounts_generation = 0;  // moves with every change of `g_accounts`

void set_account_state(const std::string& account_id, const fs::path& root,
                       const std::shared_ptr<AppContext>& app, AccountConnect::State state,
                       std::string reason = {}) {
  {
    std::lock_guard lock(g_accounts_mu);
    g_accounts[account_id] = AccountConnect{state, std::move(reason), root, app};
    ++g_accounts_generation;
  }
  g_accounts_cv.notify_all();
}

// After a release: accounts refused only because the sync root was taken try again, in turn.
void reconnect_waiting(const std::string& released) {
  std::vector<std::pair<std::string, AccountConnect>> waiting;
  {
    std::lock_guard lock(g_accounts_mu);
    for (const auto& [id, entry] : g_accounts) {
      if (id != released && entry.state == AccountConnect::State::kUnavailable &&
          entry.reason == kAlreadyConnected) {
        waiting.emplace_back(id, entry);
      }
    }
  }
  if (waiting.empty()) return;
  tasks::spawn([waiting = std::move(waiting)](std::stop_token stop) {
    for (const auto& [id, entry] : waiting) {
      if (stop.stop_requested() || current_connection()) return;
      auto app = entry.app.lock();
      if (!app || !detail::running_account(*app, id)) continue;
      (void)connect_sync_root(entry.root, id, app);
    }
  });
}

}  // namespace

Result<void> connect_sync_root(const fs::path& root, const std::string& account_id,
                               const std::shared_ptr<AppContext>& app) {
  if (auto registered = register_sync_root(root); registered) {
    kAppLog.info("Cloud Files sync root registered");
  } else {
    kAppLog.warn("Cloud Files auto-register skipped: " + registered.error().outermost_message());
  }

  set_account_state(account_id, root, app, AccountConnect::State::kConnecting);
  auto connected = [&]() -> Result<void> {
    std::lock_guard connecting(g_connect_mu);
    platform::SyncRootCallbacks callbacks;
    callbacks.fetch_data = on_fetch_data;
    callbacks.notify_dehydrate = on_notify_dehydrate;
    callbacks.changed_by_program = on_changed_by_program;
    auto key = platform::connect_sync_root(root, std::move(callbacks));
    if (!key) {
      // This platform allows one live connection per process and refuses a second one itself;
      // that is the same case as a record already stored.
      if (platform::error_code(key.error()) == platform::kErrAlreadyConnected) {
        return ovra_core::fail(std::string(kAlreadyConnected));
      }
      return ovra_core::fail("CfConnectSyncRoot: " + describe_error(key.error()));
    }
    {
      std::lock_guard lock(g_connection_mu);
      if (!g_connection) {
        g_connection = SyncRootConnection{account_id, app, *key};
        g_session = std::make_shared<SessionTasks>();
        kLog.info("cfapi sync root connected", {{"root", root.string()}});
        return {};
      }
    }
    // Nobody would serve this connection's requests: close it again at once.
    (void)platform::disconnect_sync_root(*key);
    return ovra_core::fail(std::string(kAlreadyConnected));
  }();
  if (!connected) {
    kAppLog.warn("Files-on-Demand unavailable: " + connected.error().outermost_message());
    set_account_state(account_id, root, app, AccountConnect::State::kUnavailable,
                      connected.error().outermost_message());
    return connected;
  }
  set_account_state(account_id, root, app, AccountConnect::State::kConnected);
  detail::spawn_session_task(account_id, [account_id, app](std::stop_token stop) {
    main::run_cfapi_session(account_id, app, stop);
  });
  return {};
}

Result<void> connect_waiting_account(const std::string& account_id) {
  fs::path root;
  std::shared_ptr<AppContext> app;
  {
    std::lock_guard lock(g_accounts_mu);
    auto it = g_accounts.find(account_id);
    if (it == g_accounts.end() || it->second.state != AccountConnect::State::kUnavailable) {
      return {};
    }
    root = it->second.root;
    app = it->second.app.lock();
  }
  if (!app || !detail::running_account(*app, account_id)) return {};
  auto connected = connect_sync_root(root, account_id, app);
  if (connected) return {};
  // Another attempt (a release that let it in) may have connected it meanwhile.
  std::lock_guard lock(g_accounts_mu);
  auto it = g_accounts.find(account_id);
  if (it != g_accounts.end() && it->second.state == AccountConnect::State::kConnected) return {};
  return connected;
}

bool await_connection(const std::string& account_id, const ovra_sync::Engine& engine,
                      std::stop_token stop) {
  std::string shown;
  std::unique_lock lock(g_accounts_mu);
  while (!stop.stop_requested()) {
    auto it = g_accounts.find(account_id);
    if (it != g_accounts.end() && it->second.state == AccountConnect::State::kConnected) {
      lock.unlock();
      if (!shown.empty() &&
          ovra_sync::engine::status_snapshot(engine).last_error.value_or("") == shown) {
        ovra_sync::engine::set_last_error(engine, std::nullopt);
      }
      return true;
    }
    if (it != g_accounts.end() && it->second.state == AccountConnect::State::kUnavailable) {
      const std::string reason = it->second.reason;
      std::string text = unavailable_text(reason);
      if (text != shown) {
        shown = std::move(text);
        lock.unlock();
        kAppLog.warn("account waits for its sync root to be mounted; nothing syncs meanwhile",
                     {{"account", account_id}, {"reason", reason}});
        ovra_sync::engine::set_last_error(engine, shown);
        lock.lock();
        continue;
      }
    }
    const std::uint64_t seen = g_accounts_generation;
    g_accounts_cv.wait(lock, stop, [&] { return g_accounts_generation != seen; });
  }
  return false;
}

std::string unavailable_text(std::string_view reason) {
  return "Dateien auf Abruf nicht verfügbar: " + std::string(reason) +
         " — die Dateien dieses Kontos erscheinen nicht, und synchronisiert wird erst, wenn sein "
         "Sync-Ordner eingebunden ist";
}

std::optional<SyncRootConnection> current_connection() {
  std::lock_guard lock(g_connection_mu);
  return g_connection;
}

namespace {

// Waits for the stopped session's tasks to end; false when one is still running after `timeout`.
bool await_session_end(SessionTasks& session, std::chrono::milliseconds timeout) {
  std::unique_lock lock(session.mu);
  return session.cv.wait_for(lock, timeout, [&] { return session.running == 0; });
}

}  // namespace

bool detail::spawn_session_task(const std::string& account_id,
                                std::function<void(std::stop_token)> fn) {
  std::shared_ptr<SessionTasks> session;
  {
    std::lock_guard lock(g_connection_mu);
    if (!g_connection || g_connection->account_id != account_id || !g_session) return false;
    session = g_session;
    std::lock_guard counting(session->mu);
    ++session->running;  // counted before it starts, so a release never misses it
  }
  tasks::spawn([session, fn = std::move(fn)](std::stop_token task_stop) {
    struct Ended {
      SessionTasks& s;
      ~Ended() {
        {
          std::lock_guard lock(s.mu);
          --s.running;
        }
        s.cv.notify_all();
      }
    } ended{*session};
    // The program's end stops the session too.
    std::stop_callback on_task_stop(task_stop, [&] { session->stop.request_stop(); });
    fn(session->stop.get_token());
  });
  return true;
}

void disconnect_for_teardown(std::optional<std::string_view> account_id) {
  {
    std::lock_guard lock(g_accounts_mu);
    if (account_id) {
      g_accounts.erase(std::string(*account_id));
    } else {
      g_accounts.clear();  // the program ends: nobody connects again
    }
    ++g_accounts_generation;
  }
  g_accounts_cv.notify_all();
  std::optional<SyncRootConnection> released;
  {
    std::lock_guard connecting(g_connect_mu);
    std::shared_ptr<SessionTasks> session;
    std::string holder;
    {
      std::lock_guard lock(g_connection_mu);
      if (!g_connection || (account_id && g_connection->account_id != *account_id)) return;
      session = g_session;
      holder = g_connection->account_id;
    }
    // Nothing of ours may use the mount when it goes. The connection still serves meanwhile, so a
    // read of the session's own through the mount ends (fetched, or failed when the account no
    // longer runs); one still waiting after the wait is failed by the unmount.
    if (session) {
      session->stop.request_stop();
      if (!await_session_end(*session, kSessionStopWait)) {
        kLog.warn("placeholder session still at work at unmount", {{"account", holder}});
      }
    }
    {
      std::lock_guard lock(g_connection_mu);
      released.swap(g_connection);
      g_session.reset();
    }
    // Fetches that arrive from here on find no record and fail; the unmount fails those waiting.
    (void)platform::disconnect_sync_root(released->connection_key);
    kLog.info("cfapi sync root released", {{"account", released->account_id}});
  }
  if (account_id) reconnect_waiting(released->account_id);
}

void reset_connection_for_testing() { disconnect_for_teardown(std::nullopt); }

// ---- Callbacks ----

void on_fetch_data(const platform::FetchDataRequest& request) {
  auto record = current_connection();
  if (!record) return;
  if (!utf8::valid(request.identity)) {
    (void)platform::fail_transfer(request.op);
    return;
  }
  HydrationRequest copy;
  copy.ulid = request.identity;
  copy.path = request.path.string();
  copy.account_id = record->account_id;
  copy.app = record->app;
  copy.op = request.op;
  copy.version = request.version;
  copy.file_size = request.file_size;
  copy.required_offset = request.required_offset;
  copy.required_length = request.required_length;
  tasks::spawn([copy = std::move(copy)](std::stop_token stop) mutable {
    copy.stop = std::move(stop);
    hydrate(std::move(copy));
  });
}

void on_changed_by_program(const fs::path& path) {
  auto record = current_connection();
  if (!record) return;
  auto runtime = detail::running_account(*record->app, record->account_id);
  if (!runtime || !runtime->engine.ignore) return;
  // The watcher reports the change itself, judged as it happens; handing the path back once the
  // program's own entry expires would report it again, later, as what it has become by then.
  runtime->engine.ignore->forget(path);
  runtime->engine.ignore->drop_written(path);
}

void on_notify_dehydrate(const platform::DehydrateNotice& notice) {
  if (auto acked = platform::ack_dehydrate(notice.op, notice.identity); !acked) {
    kLog.warn("ACK_DEHYDRATE failed: " + describe_error(acked.error()));
  }
}

// ---- Hydration ----

Result<uint64_t> body_skip(uint16_t status, const std::optional<std::string>& content_range,
                           uint64_t offset) {
  if (status != 206) return offset;
  std::optional<uint64_t> start;
  if (content_range) start = ovra_sync::engine::content_range_start(*content_range);
  if (start && *start == offset) return uint64_t{0};
  const std::string first = start ? "Some(" + std::to_string(*start) + ")" : "None";
  return ovra_core::fail("server resumed at " + first + " instead of " + std::to_string(offset));
}

namespace {

// One ranged download of the item from `offset`, checked to be of the placeholder's version and
// to start where asked; `skip` gets the leading body bytes to drop.
Result<ovra_api::Response> open_range(const ovra_api::ApiClient& client,
                                      const HydrationRequest& request, uint64_t offset,
                                      uint64_t& skip) {
  const auto started = std::chrono::steady_clock::now();
  auto response = ovra_api::client::download_item(client, request.ulid, offset);
  if (!response) return std::unexpected(ovra_api::to_error(std::move(response.error())));
  kLog.debug("hydrate: response headers", {{"ulid", request.ulid},
                                           {"offset", static_cast<int64_t>(offset)},
                                           {"length", request.required_length},
                                           {"ms", ms_since(started)},
                                           {"status", response->status()}});
  // A reply of another version than the placeholder's would mix two versions in one file.
  if (auto v = response->header("x-version-number");
      v && !request.version.empty() && *v != request.version) {
    return ovra_core::fail("server sent version " + *v + " for a placeholder of version " +
                           request.version);
  }
  auto skipped = body_skip(response->status(), response->header("content-range"), offset);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  skip = *skipped;
  return std::move(*response);
}

// True for a failure that may pass by itself: the network, a busy or failing server (5xx), a
// rate limit. Refusals (404, 403, a wrong start or version) are final.
bool transient(const ovra_core::Error& error) {
  const auto* api = error.find<ovra_api::ApiError>();
  if (api == nullptr) return false;
  switch (api->kind()) {
    case ovra_api::ApiError::Kind::kNetwork:
    case ovra_api::ApiError::Kind::kRateLimited:
      return true;
    case ovra_api::ApiError::Kind::kApi:
      return api->status() >= 500 && api->status() != 501 && api->status() != 505;
    default:
      return false;
  }
}

}  // namespace

bool HydrationRetry::wait(const ovra_core::Error& error) {
  if (!transient(error) || failures >= kHydrationRetries) return false;
  std::chrono::milliseconds delay = kHydrationRetryDelay * (1 << failures);
  if (const auto* api = error.find<ovra_api::ApiError>();
      api != nullptr && api->is(ovra_api::ApiError::Kind::kRateLimited)) {
    // Bounded as the engine bounds it: a huge one must not wrap round into no wait at all.
    delay =
        std::chrono::seconds(ovra_sync::engine::clamp_retry_after(api->retry_after_seconds(), 1));
  }
  if (waited + delay > kHydrationRetryWait) return false;
  ++failures;
  waited += delay;
  kLog.debug("hydrate: retrying", {{"error", error.outermost_message()},
                                   {"attempt", static_cast<int64_t>(failures)},
                                   {"delay_ms", static_cast<int64_t>(delay.count())}});
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

namespace {

// Hands pieces to the platform on a thread of its own, so that the next one is received while the
// last one is written and flushed. At most one is in flight; its bytes must stay untouched until
// `finish` has returned. Used by one thread (the hydration's).
class Handover {
 public:
  Handover(const HydrationRequest& request, const CloudFilesOps& ops)
      : request_(request), ops_(ops) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Transfers `bytes` at `offset` after reporting `completed` of `total`: on the thread, or on
  // the caller's with `here`. Call `finish` before the next one.
  void start(int64_t offset, std::string_view bytes, bool batch, int64_t total, int64_t completed,
             bool here) {
    Unit unit{offset, bytes, batch, total, completed};
    if (!here && !worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        here = true;  // no thread to be had: the transfers go on one after the other
      }
    }
    if (here) {
      result_ = transfer(unit);
      return;
    }
    {
      std::lock_guard lock(mu_);
      pending_ = unit;
    }
    cv_.notify_all();
  }

  // Waits for the piece or batch in flight; its outcome (success when there was none).
  Result<void> finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_; });
    return std::exchange(result_, Result<void>());
  }

 private:
  struct Unit {
    int64_t offset = 0;
    std::string_view bytes;
    bool batch = false;
    int64_t total = 0;
    int64_t completed = 0;
  };

  Result<void> transfer(const Unit& unit) {
    (void)ops_.report_progress(request_.op, unit.total, unit.completed);
    auto sent = unit.batch ? ops_.transfer_batch(request_.op, unit.offset, unit.bytes)
                           : ops_.transfer_data(request_.op, unit.offset, unit.bytes);
    if (!sent) {
      // The platform's code stays the cause: a full disk is told apart from other failures.
      std::string text = "CfExecute: " + describe_error(sent.error());
      return std::unexpected(std::move(sent.error()).context(std::move(text)));
    }
    if (request_.stored) request_.stored(unit.bytes.size());
    return {};
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || pending_; });
      if (!pending_) return;
      const Unit unit = *pending_;
      lock.unlock();
      auto outcome = transfer(unit);
      lock.lock();
      result_ = std::move(outcome);
      pending_.reset();
      cv_.notify_all();
    }
  }

  const HydrationRequest& request_;
  const CloudFilesOps& ops_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Unit> pending_;
  Result<void> result_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace

Result<void> transfer_range(const ovra_api::ApiClient& client, const HydrationRequest& request,
                            const CloudFilesOps& ops) {
  const auto started = std::chrono::steady_clock::now();
  const int64_t begin = std::max<int64_t>(request.required_offset, 0);
  const int64_t required_end = begin + std::max<int64_t>(request.required_length, 0);
  int64_t cursor = begin;      // handed over (and done) up to here
  int64_t end = required_end;  // to hand over
  // With read-ahead the platform says how far to stream past the required range, and moves that
  // end as programs read on; the one download serves all of it. It is asked only once everything
  // up to `cursor` has been handed over.
  const bool streaming = static_cast<bool>(ops.stream_extent);
  auto follow_extent = [&]() -> Result<void> {
    if (!streaming) return {};
    auto e = ops.stream_extent(request.op, cursor);
    if (e) {
      end = std::max(cursor, *e);
      return {};
    }
    // A request that is no longer active fails its next transfer, which reports why; a stream
    // whose bytes could not be kept (the flush before it waits or ends) fails here.
    const int code = platform::error_code(e.error());
    if (code == platform::kErrRequestNotActive || code == platform::kErrNotConnected) return {};
    std::string text = "CfExecute: " + describe_error(e.error());
    return std::unexpected(std::move(e.error()).context(std::move(text)));
  };
  if (auto followed = follow_extent(); !followed) return followed;

  uint64_t skip = 0;
  std::optional<ovra_api::Response> response;
  // Transient failures are tried again from where the bytes broke off, within the retry limits;
  // a response that brought bytes starts the count afresh.
  HydrationRetry retry{.stop = request.stop};

  // The responses are read straight into `receiving`, where the next piece or batch is gathered
  // while `handover` writes the previous one from `in_flight`. The required range goes over in
  // pieces of 1 MiB, so the read that asked gets its bytes soon; read-ahead goes in batches of up
  // to kTransferBatch when the platform takes them, or sooner when the stream slows down.
  const bool batching = static_cast<bool>(ops.transfer_batch);
  std::vector<char> receiving(kTransferPiece);  // grows to a batch once read-ahead starts
  std::vector<char> in_flight;
  std::size_t filled = 0;  // bytes of `receiving`, which belong at `cursor` (nothing in flight)
  int64_t handed = begin;  // ... or at `handed`, where the one in flight ends
  auto last_hand_over = std::chrono::steady_clock::now();
  Handover handover(request, ops);  // after the buffers: they outlive its thread

  // Waits for the piece or batch in flight and asks how far to go on.
  auto settle = [&]() -> Result<void> {
    if (handed == cursor) return {};
    if (auto done = handover.finish(); !done) return done;
    cursor = handed;
    return follow_extent();
  };
  // Hands over what `receiving` gathered (up to the end, which may have moved meanwhile).
  auto hand_over = [&]() -> Result<void> {
    if (auto settled = settle(); !settled) return settled;
    const auto size = static_cast<std::size_t>(
        std::min<uint64_t>(filled, static_cast<uint64_t>(std::max<int64_t>(end - cursor, 0))));
    if (size == 0) return {};
    const bool batch = batching && cursor >= required_end;
    in_flight.swap(receiving);
    if (receiving.size() < in_flight.size()) receiving.resize(in_flight.size());
    // Bytes past a shortened end stay first in line, in case the end moves on again.
    std::memcpy(receiving.data(), in_flight.data() + size, filled - size);
    filled -= size;
    handed = cursor + static_cast<int64_t>(size);
    last_hand_over = std::chrono::steady_clock::now();
    // A batch is written, not flushed (that is left to the platform's own pace), so it goes over
    // on this thread, as does the last piece (nothing to receive meanwhile): handing a batch to
    // the other thread cost two wake-ups per batch, which a busy machine made the stream's pace,
    // while the socket holds what arrives during the write.
    handover.start(cursor, std::string_view(in_flight.data(), size), batch,
                   std::max(request.required_length, end - begin), cursor - request.required_offset,
                   batch || handed >= end);
    if (batch || handed >= end) return settle();  // done here
    return {};
  };

  // The first download goes out even for an empty range.
  while (!response) {
    auto first = open_range(client, request, static_cast<uint64_t>(begin), skip);
    if (first) {
      response = std::move(*first);
    } else if (!retry.wait(first.error())) {
      return std::unexpected(std::move(first.error()));
    }
  }
  int64_t response_from = begin;  // where the current response began
  for (;;) {
    const int64_t received = handed + static_cast<int64_t>(filled);
    if (received >= end) {
      // All that is wanted so far has come: hand it over, then go on only if the end moved.
      if (auto handed_over = hand_over(); !handed_over) return handed_over;
      if (auto settled = settle(); !settled) return settled;
      if (cursor >= end) break;
      continue;
    }
    // The piece or batch being gathered, from where the one in flight ends.
    const bool batch = batching && handed >= required_end;
    const auto unit = static_cast<std::size_t>(std::min<int64_t>(
        end - handed, static_cast<int64_t>(batch ? kTransferBatch : kTransferPiece)));
    if (filled >= unit || (batch && filled >= kTransferPiece &&
                           std::chrono::steady_clock::now() - last_hand_over > kBatchWait)) {
      // Full, or a slow stream: what has come goes over now.
      if (auto handed_over = hand_over(); !handed_over) return handed_over;
      continue;
    }
    if (!response) {
      auto next = open_range(client, request, static_cast<uint64_t>(received), skip);
      if (!next) {
        if (retry.wait(next.error())) continue;
        return std::unexpected(std::move(next.error()));
      }
      response = std::move(*next);
      response_from = received;
    }
    if (receiving.size() < unit) receiving.resize(batch ? kTransferBatch : unit);
    // Leading bytes to drop are read into the free room and left there.
    const std::size_t room = unit - filled;
    const auto want = static_cast<std::size_t>(skip > 0 ? std::min<uint64_t>(skip, room) : room);
    auto n = response->read(std::span<char>(receiving.data() + filled, want));
    if (!n) {
      auto error = ovra_api::to_error(std::move(n.error()));
      // A body that broke off goes on with a new ranged download from where it broke off: at
      // once when it brought bytes (a stream may outlast the HTTP time limit), else after a
      // pause, within the retry limits.
      response.reset();
      if (received > response_from) {
        kLog.debug("hydrate: resuming", {{"ulid", request.ulid}, {"offset", received}});
        retry = HydrationRetry{.stop = request.stop};
        continue;
      }
      if (retry.wait(error)) continue;
      return std::unexpected(std::move(error));
    }
    if (*n == 0) {
      return ovra_core::fail("stream ended " + std::to_string(end - received) + " bytes early");
    }
    if (skip > 0) {
      skip -= *n;
    } else {
      filled += *n;
    }
  }
  kLog.debug("hydrate: done",
             {{"ulid", request.ulid}, {"bytes", cursor - begin}, {"total_ms", ms_since(started)}});
  return {};
}

namespace {

// The server's current description of the item when it differs from the version the placeholder
// stands for (a placeholder without a version tag is judged by its size); nullopt when they agree.
Result<std::optional<ovra_api::Item>> newer_version(const ovra_api::ApiClient& api,
                                                    const HydrationRequest& request) {
  HydrationRetry retry{.stop = request.stop};
  auto item = ovra_api::client::get_item(api, request.ulid);
  while (!item) {
    auto error = ovra_api::to_error(std::move(item.error()));
    if (!retry.wait(error)) return std::unexpected(std::move(error));
    item = ovra_api::client::get_item(api, request.ulid);
  }
  const bool same =
      request.version.empty()
          ? item->size_bytes >= 0 && static_cast<uint64_t>(item->size_bytes) == request.file_size
          : request.version == version_tag(item->version_number);
  if (same) return std::optional<ovra_api::Item>();
  return std::optional<ovra_api::Item>(std::move(*item));
}

// After a read was refused for a stale version: the placeholder takes the server's version (or,
// with local changes, keeps them and gets the server's copy beside it).
void follow_server(const AccountRuntime& runtime, const HydrationRequest& request,
                   const ovra_api::Item& item) {
  if (request.path.empty()) return;
  ovra_state::ItemRow row;
  row.ulid = item.ulid;
  row.version_number = item.version_number;
  row.size = item.size_bytes;
  const auto& changed = item.updated_at ? item.updated_at : item.created_at;
  row.mtime_unix =
      changed
          ? std::chrono::duration_cast<std::chrono::seconds>(changed->time_since_epoch()).count()
          : 0;
  row.local_path = request.path;
  // The row follows too, or the next placeholder pass would bring the file back to the row's
  // version until the change feed tells of the new one (a server that never does keeps it so).
  if (auto advanced = ovra_state::store::advance_item_version(
          runtime.store, item.ulid, item.version_number, row.size, row.mtime_unix);
      !advanced) {
    kLog.warn(
        "item row not brought to the server's version: " + advanced.error().outermost_message(),
        {{"ulid", item.ulid}});
  }
  auto followed = follow_version(runtime.api, runtime.store, *runtime.engine.ignore, row);
  if (!followed) {
    kLog.warn(
        "placeholder not brought to the server's version: " + followed.error().outermost_message(),
        {{"path", request.path}});
  } else if (*followed == VersionFollow::kConflict) {
    ovra_sync::engine::refresh_open_conflicts(runtime.engine);
  }
}

// A read of a placeholder that holds nothing yet, of an item the server has a newer version of:
// nothing of the user's is in the file, so the placeholder (and the item's row) take the new
// version and the read gets its content. False when the file holds content or changes.
bool took_newer_version(const AccountRuntime& runtime, HydrationRequest& request,
                        const ovra_api::Item& item, const CloudFilesOps& ops) {
  if (!ops.follow_version_for_fetch || item.size_bytes < 0) return false;
  const auto size = static_cast<uint64_t>(item.size_bytes);
  const auto& changed = item.updated_at ? item.updated_at : item.created_at;
  const auto mtime =
      changed ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(*changed)
              : std::chrono::system_clock::time_point{};
  const int64_t mtime_unix =
      changed
          ? std::chrono::duration_cast<std::chrono::seconds>(changed->time_since_epoch()).count()
          : 0;
  // The row first: a placeholder pass that finds the file at the new version then finds its row
  // there too, and never takes the older row it may have read before for the one to follow. The
  // server has this version whatever becomes of the file.
  if (auto advanced = ovra_state::store::advance_item_version(
          runtime.store, item.ulid, item.version_number, item.size_bytes, mtime_unix);
      !advanced) {
    kLog.warn(
        "item row not brought to the server's version: " + advanced.error().outermost_message(),
        {{"ulid", item.ulid}});
  }
  const std::string tag = version_tag(item.version_number);
  if (auto moved = ops.follow_version_for_fetch(request.op, tag, size, mtime); !moved) {
    kLog.debug("placeholder not moved to the server's version for its read: " +
                   describe_error(moved.error()),
               {{"ulid", request.ulid}});
    return false;
  }
  kLog.info(
      "a placeholder without content was read after the server changed it — reading the "
      "server's version",
      {{"ulid", request.ulid}, {"version", tag}});
  request.version = tag;
  request.file_size = size;
  const auto end = std::min<int64_t>(request.required_offset + request.required_length,
                                     static_cast<int64_t>(size));
  request.required_offset = std::min<int64_t>(request.required_offset, static_cast<int64_t>(size));
  request.required_length = std::max<int64_t>(0, end - request.required_offset);
  return true;
}

// A refusal of the server that trying again will not change (the item or its content is gone,
// access is denied); a transient failure, a login that is no longer valid or a stale version are
// told and handled elsewhere.
bool refused_for_good(const ovra_core::Error& error) {
  const auto* api = error.find<ovra_api::ApiError>();
  if (api == nullptr || transient(error)) return false;
  if (api->is(ovra_api::ApiError::Kind::kNotFound)) return true;
  return api->is(ovra_api::ApiError::Kind::kApi) && api->status() >= 400 && api->status() < 500 &&
         api->status() != 401 && api->status() != 408 && api->status() != 429;
}

// A read the server refused for good: the status names the file until it is read or gone, and the
// item is looked up again, so the placeholder follows the server: removed when the item is gone,
// brought to its version when it has another one.
void recheck_refused(const AccountRuntime& runtime, const HydrationRequest& request,
                     const ovra_core::Error& error) {
  if (!request.path.empty()) {
    ovra_sync::engine::set_read_alert(
        runtime.engine, request.path,
        "Datei kann nicht vom Server geladen werden: " + utf8::lossy(request.path) + " (" +
            error.outermost_message() + ")");
  }
  int64_t known = -1;
  if (!request.version.empty()) {
    const char* end = request.version.data() + request.version.size();
    if (auto [at, ec] = std::from_chars(request.version.data(), end, known);
        ec != std::errc() || at != end) {
      known = -1;
    }
  }
  auto looked = ovra_sync::engine::revalidate_item(runtime.engine, request.ulid, known);
  if (!looked) {
    kLog.warn("item not looked up again: " + looked.error().outermost_message(),
              {{"ulid", request.ulid}});
    return;
  }
  if (looked->lookup != ovra_sync::engine::ItemLookup::kChanged || !looked->item) return;
  kLog.info("the server has another version of a file it refused to send — following it",
            {{"path", request.path}, {"version", looked->item->version_number}});
  follow_server(runtime, request, *looked->item);
  if (!request.path.empty()) ovra_sync::engine::clear_read_alert(runtime.engine, request.path);
}

// The status shows why a file could not be read: its content does not fit on the disk. It names
// the file, what of it is still to be fetched and the room left (once the failed fetch has given
// its bytes back). No margin is added: a read needs only the file's own bytes.
void report_full_disk(const AccountRuntime& runtime, const HydrationRequest& request,
                      const CloudFilesOps& ops) {
  std::string text = "Nicht genügend Speicherplatz";
  if (request.path.empty()) {
    ovra_sync::engine::set_disk_alert(runtime.engine, std::move(text), {}, request.file_size);
    return;
  }
  const fs::path path(request.path);
  uint64_t need = request.file_size;
  if (auto state = ops.state(request.path); state && *state) {
    uint64_t present = 0;
    for (const auto& r : (*state)->present) present += r.length();
    need = (*state)->size - std::min(present, (*state)->size);
  }
  if (auto free = ovra_fs::fsutil::free_space_at(path.parent_path())) {
    text += ": " + ovra_fs::fsutil::size_text(need) + " benötigt, nur " +
            ovra_fs::fsutil::size_text(*free) + " frei";
  }
  text += " — " + utf8::lossy(path.filename().string());
  ovra_sync::engine::set_disk_alert(runtime.engine, std::move(text), path, need);
}

// Runs `fetch` as work under way of the engine: the status shows it as a transfer of the file
// down, with the bytes present when it began and those stored since, until it returns.
Result<void> fetch_shown(const ovra_sync::Engine& engine, HydrationRequest& request,
                         const CloudFilesOps& ops, const std::function<Result<void>()>& fetch) {
  int64_t present = 0;
  if (!request.path.empty()) {
    if (auto state = ops.state(request.path); state && *state) {
      for (const auto& r : (*state)->present) present += static_cast<int64_t>(r.length());
    }
  }
  const std::string name =
      request.path.empty() ? request.ulid : fs::path(request.path).filename().string();
  const uint64_t id = ovra_sync::engine::begin_fetch(engine, name, present,
                                                     static_cast<int64_t>(request.file_size));
  request.stored = [&engine, id](uint64_t n) {
    ovra_sync::engine::add_fetched_bytes(engine, id, n);
  };
  struct Ended {
    const ovra_sync::Engine& engine;
    uint64_t id;
    ~Ended() { ovra_sync::engine::end_fetch(engine, id); }
  } ended{engine, id};
  auto outcome = fetch();
  request.stored = {};
  return outcome;
}

}  // namespace

void hydrate(HydrationRequest request, const CloudFilesOps& ops) {
  const auto begun = std::chrono::steady_clock::now();
  auto runtime = detail::running_account(*request.app, request.account_id);
  std::shared_ptr<IgnoreSet> ignore;
  bool was_in_sync = false;
  Result<void> outcome;
  std::optional<ovra_api::Item> newer;
  if (!runtime) {
    outcome = std::unexpected(std::move(runtime.error()));
  } else {
    ignore = runtime->engine.ignore;
    if (!request.path.empty()) {
      hydrating_files().begin(*ignore, request.path);
      auto state = ops.state(request.path);
      was_in_sync = state && *state && (*state)->in_sync;
    }
    auto checked = newer_version(runtime->api, request);
    if (checked && *checked && took_newer_version(*runtime, request, **checked, ops)) {
      checked->reset();
    }
    if (!checked) {
      outcome = std::unexpected(std::move(checked.error()));
    } else if (*checked) {
      newer = std::move(*checked);
      outcome = ovra_core::fail("the server has version " + version_tag(newer->version_number) +
                                " of a placeholder of version " +
                                (request.version.empty() ? "?" : request.version));
    } else {
      outcome = fetch_shown(runtime->engine, request, ops,
                            [&] { return transfer_range(runtime->api, request, ops); });
    }
  }

  if (!outcome) {
    kLog.warn("hydration failed: " + outcome.error().outermost_message(), {{"ulid", request.ulid}});
    (void)ops.fail_transfer(request.op);
    if (const int code = platform::error_code(outcome.error());
        runtime && (code == ENOSPC || code == EDQUOT)) {
      report_full_disk(*runtime, request, ops);
    }
    if (newer) {
      follow_server(*runtime, request, *newer);
    } else if (runtime && refused_for_good(outcome.error())) {
      recheck_refused(*runtime, request, outcome.error());
    }
    if (ignore && !request.path.empty()) {
      hydrating_files().end(*ignore, request.path, settle_secs(ops.state(request.path), false));
    }
    return;
  }
  ovra_sync::engine::clear_disk_alert(runtime->engine, request.path, begun);
  if (request.path.empty()) return;
  ovra_sync::engine::clear_read_alert(runtime->engine, request.path);

  bool changed = false;
  auto state = ops.state(request.path);
  if (!state) {
    kLog.debug("cannot open to mark in sync: " + describe_error(state.error()),
               {{"path", request.path}});
  } else if (*state && !(was_in_sync && (*state)->in_sync)) {
    // Written locally before or while the range arrived: that content is not the server's, and
    // an in-sync mark would let it be dropped or keep it from being uploaded.
    changed = true;
    kLog.debug("holds local changes; not marked in sync", {{"path", request.path}});
  } else if (auto marked = ops.mark_in_sync(request.path); !marked) {
    // The mark is checked again where it is set: a program may write the file the moment its
    // bytes have arrived, between the look above and the mark.
    if (platform::error_code(marked.error()) == platform::kErrNotInSync) {
      changed = true;
      kLog.debug("holds local changes; not marked in sync", {{"path", request.path}});
    } else {
      kLog.debug("CfSetInSyncState: " + describe_error(marked.error()), {{"path", request.path}});
    }
  }
  hydrating_files().end(*ignore, request.path, settle_secs(ops.state(request.path), changed));
}

}  // namespace app::windows_cfapi
