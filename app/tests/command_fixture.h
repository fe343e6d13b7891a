// A fixture for the commands: an application state with one account "work" against the fake
// service, whose runtime (store, engine, sync loop) can be started and made the active one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/base/worker_pool.h"
#include "app/bridge/invoke_handler.h"
#include "app/commands/context.h"
#include "app/commands/tray_refresh.h"
#include "app/runtime/account_runtime.h"
#include "app/settings/settings.h"
#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"
#include "ovra_fake/fake_service.h"
#include "ovra_sync/engine.h"
#include "shell/ipc.h"
#include "test_env.h"

namespace app::testing {

class CommandTest : public ScratchHome {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    ASSERT_TRUE(service_.start());
    token_ = service_.issue_token();
    docs_ = service_.create_folder("Docs");
    item_ = service_.create_item(docs_, "a.txt", "hello");
    settings::forget_token_presence();
  }

  void TearDown() override {
    if (runtime_) stop_account_runtime(*runtime_);
    if (app_) {
      app_->runtimes.set({});
      app_->active_engine.set(std::nullopt);
      app_->active_store.set(std::nullopt);
      app_->active_client.set(std::nullopt);
    }
    runtime_.reset();
    tray::set_refresh_hook({});
    tasks::stop_all();
    // A Secret Service outlives the test: leave no token of this account for the next one.
    settings::delete_token(account().id);
    settings::forget_token_presence();
  }

  std::filesystem::path sync_root() const { return root() / "home" / "Sync"; }

  settings::AccountSettings account() const {
    settings::AccountSettings a;
    a.id = "work";
    a.label = "Work";
    a.api_base_url = service_.base_url();
    a.sync_root = sync_root();
    a.poll_interval_secs = 60;
    a.mappings = {settings::SyncMapping::default_for(a.sync_root)};
    return a;
  }

  // The application state with the account "work" active and its values at the top level; no
  // runtime yet. The program was started with OVRA_API_URL naming the fake service.
  void make_app() {
    auto s = settings::Settings::defaults();
    s.accounts = {account()};
    s.active_account = "work";
    settings::load_active_account(s);
    app_ = AppContext::create(std::move(s), service_.base_url());
  }

  // Starts the account's runtime (files mirrored, polling every `poll_interval`) and makes it
  // active.
  void start_runtime(std::chrono::seconds poll_interval = std::chrono::seconds(1)) {
    if (!app_) make_app();
    AccountRuntimeOptions o;
    o.debounce = std::chrono::milliseconds(50);
    o.watcher_tick = std::chrono::milliseconds(10);
    o.mirror_files = true;
    o.loop.poll_interval = poll_interval;
    auto rt = open_account_runtime(token_, *app_, account(), std::move(o));
    ASSERT_TRUE(rt) << rt.error().full_message();
    runtime_ = *rt;
    main::set_active_runtime(*app_, *runtime_);
  }

  // What the dispatcher hands a command called from the settings window.
  commands::CommandContext ctx() const {
    return commands::CommandContext{app_, nullptr, "settings", "ovra://localhost/index.html"};
  }

  // Calls `command` through the dispatcher on `pool` as the page at `url` in `window` would, and
  // waits up to `limit` for its answer (a guard against a hang, not a measurement).
  commands::CommandResult dispatch_and_wait(WorkerPool& pool, const std::string& command,
                                            std::string args, std::string window, std::string url,
                                            std::chrono::seconds limit) {
    std::promise<commands::CommandResult> answer;
    auto future = answer.get_future();
    shell::Call c;
    c.command = command;
    c.args_json = std::move(args);
    c.window_label = std::move(window);
    c.url = std::move(url);
    shell::Invocation invocation{std::move(c),
                                 shell::Resolver(command, [&answer](bool ok, std::string payload) {
                                   if (ok) {
                                     answer.set_value(Json::parse(payload));
                                   } else {
                                     answer.set_value(std::unexpected(std::move(payload)));
                                   }
                                 })};
    main::Dispatcher d{app_, nullptr, &pool};
    EXPECT_TRUE(main::dispatch(d, invocation));
    EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
    return future.get();
  }

  ovra_sync::EngineStatus engine_status() const {
    return ovra_sync::engine::status_snapshot(runtime_->engine);
  }

  // How many requests for `path` (as received, e.g. "/api/v2/sync/changes") the service saw.
  size_t requests_to(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  static constexpr std::string_view kChangesPath = "/api/v2/sync/changes";

  ovra_fake::FakeService service_;
  std::string token_;
  std::string docs_;
  std::string item_;
  std::shared_ptr<AppContext> app_;
  std::optional<AccountRuntime> runtime_;
};

}  // namespace app::testing
