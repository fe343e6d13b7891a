// The account runtimes of the process: the application context's registry of runtimes, the
// start-up task that opens a runtime for every paired account, the active runtime, the Cloud Files
// connection of an account, and the teardown of an account's local state.
//
// Any number of accounts run at once, one runtime each (app/runtime/account_runtime.h); one of them
// is the active runtime, whose handles sit in the context's `active_client`, `active_engine` and
// `active_store`. Nothing here holds two of the context's locks at once, or one across file work
// or a network request.
//
// Thread safety: every function may be called from any thread; `start_account_runtime` and
// `teardown_account` block their thread (token reads, store opening, file deletions).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/account_runtime.h"
#include "app/runtime/handles.h"
#include "app/settings/token_read.h"
#include "ovra_api/client.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"

namespace app::main {

struct StartOptions {
  // Options of every runtime opened (tests: mirror mode, timings, hooks).
  AccountRuntimeOptions runtime{};
  // Whether each started account's sync root is connected (`connect_sync_root`).
  bool connect_sync_roots = true;
  // The token read; `read_account_token` unless set.
  std::function<TokenRead(std::string_view)> read_token;
  // How long teardown waits for a stopped runtime's store to close before it gives up deleting.
  std::chrono::milliseconds store_close_timeout{10'000};
};

// Fills in what `options` leaves empty of the placeholder provider's part in a runtime: the
// content and local-change checks of the sync folder's files and, when `connect`, the connection
// of the account's sync root once the runtime exists and (unless the runtime mirrors files
// itself) a loop that starts only once that connection is made (`windows_cfapi::await_connection`).
// Every runtime the application opens (at start and after a pairing) goes through this, so each
// judges placeholders the same way.
void add_placeholder_provider(const std::shared_ptr<AppContext>& app,
                              AccountRuntimeOptions& options, bool connect);

// The start-up task: opens a runtime for every account with a token, in list order, makes the
// active account's the active runtime and connects each one's sync root; tears down accounts that
// have no token; finally gives `active_client` a token-less client for the top-level API base URL
// when no runtime became active. Failures are logged.
void start_account_runtime(const std::shared_ptr<AppContext>& app, StartOptions options = {});

// Makes `runtime` the active one (its client, engine and store, each under its own lock).
void set_active_runtime(AppContext& app, const AccountRuntime& runtime);

// Runs the sync root's registration, connection and session for the account as a background task
// (app/cloud_files/windows_cfapi.h); its outcome is only logged. The label is not used.
void connect_sync_root(const std::shared_ptr<AppContext>& app, std::filesystem::path sync_root,
                       std::string account_id, std::string label);

// Deletes the account's state database with its "-wal" and "-shm" files. First stops the
// account's runtime (removing it from the registry and from the active handles), then releases the
// sync root's connection when it is this account's (a later runtime connects it again; nothing of
// the account still works through the mount when it goes), and waits for its store to close, so
// that no open connection writes into a deleted file. A store still open after the wait keeps its
// files (a warning says so). Never fails.
void teardown_account(AppContext& app, std::string_view account_id,
                      std::chrono::milliseconds store_close_timeout = std::chrono::seconds(10));

// The program's exit, before `tasks::stop_all`: takes every runtime out of the registry and the
// active handles, asks them all to stop at once (their transfers break off), then waits for their
// loops within one shared `timeout`. True when every loop has ended; a straggler is logged (its
// thread then belongs to the process's threads, see account_runtime.h). Each store closes once the
// last copy of it is gone (a background task may still hold one until it is stopped).
bool stop_all_runtimes(AppContext& app,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace app::main
