/*
 * Runs one engine for each account that has a token and takes it down again at teardown or exit.
 * Start-up walks a copy of the settings, and the outcome of the token read decides whether an
 * account is skipped, torn down or opened; the runtime of the active account is also copied into
 * the three active slots. Teardown and exit first move runtimes out of the registry, then clear
 * the active handles and only then wait for loops, so other threads stop finding a runtime before
 * it ends. Database files are deleted last.
 */
#include "app/accounts/runtimes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/base/paths.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "ovra_core/log.h"

namespace app::main {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect");

// A missing file is a normal case and returns quietly. Because lstat looks at the entry itself, a
// dangling symbolic link still counts as present, and unlink removes the link, not its target. A
// failed deletion is only logged, so the caller goes on to its next file.
void delete_if_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) != 0) {
    kLog.warn("could not delete index: " + std::string(std::strerror(errno)),
              {{"path", path.string()}});
  }
}

}  // namespace

// Each hook is filled only while empty, so one the caller set beforehand wins.
void add_placeholder_provider(const std::shared_ptr<AppContext>& app,
                              AccountRuntimeOptions& options, bool connect) {
  // Files in the sync root may be placeholders: the upload side must only read present content.
  if (!options.has_local_content) options.has_local_content = windows_cfapi::may_upload;
  if (!options.local_change) options.local_change = windows_cfapi::placeholder_changed;
  if (!options.adopt_local_copy) options.adopt_local_copy = windows_cfapi::adopt_as_placeholder;
  if (!options.entry_exists) options.entry_exists = windows_cfapi::entry_exists;
  if (!options.placeholder_item) options.placeholder_item = windows_cfapi::placeholder_item;
  if (!options.local_version) options.local_version = windows_cfapi::placeholder_version;
  if (!options.open_content) options.open_content = windows_cfapi::open_content;
  if (!options.uploaded_version) options.uploaded_version = windows_cfapi::record_uploaded_version;
  // The wait for the mount is set only together with the connection made here. With `connect`
  // false or a connect hook of the caller's own, `await_folder` stays as given, since nothing here
  // would make the connection it waits for.
  if (connect && !options.connect_sync_root) {
    options.connect_sync_root = [app](const AccountRuntime&,
                                      const settings::AccountSettings& account) {
      connect_sync_root(app, account.sync_root, account.id, account.label);
    };
    // Files only ever appear through the mount: without it the loop waits instead of changing
    // the folder one way (deleting files whose server items went while new ones never appear).
    if (!options.mirror_files && !options.await_folder) {
      options.await_folder = windows_cfapi::await_connection;
    }
  }
}

void start_account_runtime(const std::shared_ptr<AppContext>& app, StartOptions options) {
  // Working on a copy keeps the settings lock out of token reads and store opening; an account
  // added meanwhile is not seen by this loop.
  const settings::Settings copy = app->settings.copy();
  const std::optional<std::string> active = copy.active_account;
  auto read = options.read_token ? options.read_token : read_account_token;
  add_placeholder_provider(app, options.runtime, options.connect_sync_roots);

  for (const auto& account : copy.accounts) {
    TokenRead token = read(account.id);
    // Unknown and absent must stay apart: absent leads to the deletion of the account's database,
    // while a failed read proves nothing about the pairing. Treating both alike would throw away
    // the state of an account that is still paired.
    if (token.state == TokenRead::State::kUnknown) {
      kLog.warn("token could not be read, skipping the account and keeping its state",
                {{"account", account.id}, {"error", token.error}});
      continue;
    }
    if (token.state == TokenRead::State::kAbsent) {
      kLog.info("account not paired, skipping", {{"account", account.id}});
      teardown_account(*app, account.id, options.store_close_timeout);
      continue;
    }
    auto runtime = open_account_runtime(std::move(token.token), *app, account, options.runtime);
    if (!runtime) {
      kLog.error("account start failed",
                 {{"account", account.id}, {"error", runtime.error().full_message()}});
      continue;
    }
    if (active && account.id == *active) set_active_runtime(*app, *runtime);
    kLog.info("account engine started", {{"account", account.id}});
  }

  // The client is created outside the lock, so the slot is tested again before it is filled: a
  // client another thread set in between keeps its place.
  if (app->active_client.write([](const auto& client) { return client.has_value(); })) return;
  auto client = ovra_api::ApiClient::create(copy.api_base_url);
  if (!client) {
    kLog.error("bootstrap failed", {{"error", client.error().message()}});
    return;
  }
  app->active_client.write([&](auto& slot) {
    if (!slot) slot = std::move(*client);
  });
}

// The slots change one after another, so a reader in between can see the new client beside the
// previous engine.
void set_active_runtime(AppContext& app, const AccountRuntime& runtime) {
  app.active_client.set(runtime.api);
  app.active_engine.set(runtime.engine);
  app.active_store.set(runtime.store);
}

void connect_sync_root(const std::shared_ptr<AppContext>& app, std::filesystem::path sync_root,
                       std::string account_id, std::string /*label*/) {
  tasks::spawn([app, root = std::move(sync_root), id = std::move(account_id)](std::stop_token) {
    (void)windows_cfapi::connect_sync_root(root, id, app);
  });
}

void teardown_account(AppContext& app, std::string_view account_id,
                      std::chrono::milliseconds store_close_timeout) {
  // Without a path there are no files to delete, but the mount is still released.
  auto path = settings::state_db_path(account_id);
  if (!path) {
    windows_cfapi::disconnect_for_teardown(account_id);
    return;
  }
  // Stop the runtime before the release: its loop works through the mount, which the unmount must
  // find idle. Then let its store close before its files go.
  std::optional<AccountRuntime> runtime = app.runtimes.write([&](auto& map) {
    std::optional<AccountRuntime> out;
    if (auto it = map.find(std::string(account_id)); it != map.end()) {
      out = std::move(it->second);
      map.erase(it);
    }
    return out;
  });
  if (runtime) {
    // The pool's address tells whether the active store is this account's. It is only compared,
    // and both it and the closed signal must be fetched before the runtime is reset.
    const ovra_state::Pool* pool = &runtime->store.pool();
    const auto closed = runtime->store.closed_signal();
    const bool was_active =
        app.active_store.write([&](const auto& store) { return store && &store->pool() == pool; });
    // A store copy left in the active slot would keep the store open and make the wait below run
    // to its deadline. The client slot is left as it is.
    if (was_active) {
      app.active_engine.set(std::nullopt);
      app.active_store.set(std::nullopt);
    }
    // One deadline spans the stop and the wait for the store: with 10 s allowed and a loop that
    // takes 7 s to end, 3 s remain for closing.
    const auto deadline = std::chrono::steady_clock::now() + store_close_timeout;
    if (!stop_account_runtime(*runtime, store_close_timeout)) {
      kLog.warn("sync loop did not stop in time", {{"account", std::string(account_id)}});
    }
    // Drops this function's own handles, without which the store could not close.
    runtime.reset();
    windows_cfapi::disconnect_for_teardown(account_id);
    if (!closed->wait_until(deadline)) {
      kLog.warn("could not delete index: the state database is still open",
                {{"path", path->string()}});
      return;
    }
  } else {
    windows_cfapi::disconnect_for_teardown(account_id);
  }
  delete_if_present(*path);
  delete_if_present(path->string() + "-wal");
  delete_if_present(path->string() + "-shm");
}

bool stop_all_runtimes(AppContext& app, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto runtimes = app.runtimes.write([](auto& map) { return std::exchange(map, {}); });
  app.active_engine.set(std::nullopt);
  app.active_store.set(std::nullopt);
  // All loops are asked to stop before the first wait, so they wind down side by side instead of
  // adding up their times.
  for (auto& [id, runtime] : runtimes) {
    if (runtime.loop) runtime.loop->stop();
  }
  bool all = true;
  for (auto& [id, runtime] : runtimes) {
    // What remains of the shared timeout can be negative once the deadline has passed; it is
    // raised to 0, so later accounts still go through the stop call.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!stop_account_runtime(runtime, std::max(left, std::chrono::milliseconds(0)))) {
      kLog.warn("account did not stop in time", {{"account", id}});
      all = false;
    }
  }
  return all;
}

}  // namespace app::main
