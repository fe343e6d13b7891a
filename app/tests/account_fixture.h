// A fixture for the account commands: the command fixture's account "work" against the fake
// service, a second account "other", calls through the dispatcher from any window and page, and
// the clean-up of every token a test stored.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/base/worker_pool.h"
#include "app/bridge/invoke_handler.h"
#include "app/commands/pairing.h"
#include "app/settings/token_store.h"
#include "command_fixture.h"
#include "shell/ipc.h"

namespace app::testing {

class AccountTest : public CommandTest {
 protected:
  using CommandResult = commands::CommandResult;

  void SetUp() override {
    CommandTest::SetUp();
    commands::PairingOptions o;
    o.runtime.debounce = std::chrono::milliseconds(50);
    o.runtime.watcher_tick = std::chrono::milliseconds(10);
    o.runtime.mirror_files = true;
    o.connect_sync_root = false;
    commands::set_pairing_options(std::move(o));
    for (const char* id : {"primary", "work", "other"}) settings::delete_token(id);
  }

  void TearDown() override {
    pool_.shutdown();
    std::vector<std::string> ids = {"primary", "work", "other"};
    if (app_) {
      for (const auto& a : app_->settings.copy().accounts) ids.push_back(a.id);
    }
    CommandTest::TearDown();
    for (const auto& id : ids) settings::delete_token(id);
    commands::set_pairing_options({});
  }

  settings::AccountSettings other_account(std::string base_url) const {
    settings::AccountSettings a;
    a.id = "other";
    a.label = "Other";
    a.api_base_url = std::move(base_url);
    a.sync_root = root() / "home" / "Other";
    a.mappings = {settings::SyncMapping::default_for(a.sync_root)};
    return a;
  }

  // Opens a runtime for `account` with `token` in the registry (not made active).
  AccountRuntime start(const settings::AccountSettings& account, const std::string& token) {
    AccountRuntimeOptions o;
    o.debounce = std::chrono::milliseconds(50);
    o.watcher_tick = std::chrono::milliseconds(10);
    o.mirror_files = true;
    o.loop.poll_interval = std::chrono::hours(1);
    auto rt = open_account_runtime(token, *app_, account, std::move(o));
    EXPECT_TRUE(rt) << rt.error().full_message();
    return *rt;
  }

  // Calls `command` as the page at `url` in `window` would, and waits for the answer.
  CommandResult call(std::string command, std::string args = "{}", std::string window = "settings",
                     std::string url = "ovra://localhost/index.html") {
    return dispatch_and_wait(pool_, command, std::move(args), std::move(window), std::move(url),
                             std::chrono::seconds(120));
  }

  Json ok(std::string command, std::string args = "{}", std::string window = "settings",
          std::string url = "ovra://localhost/index.html") {
    CommandResult r = call(command, std::move(args), std::move(window), std::move(url));
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
    return r.value_or(Json("<error>"));
  }

  std::string error(std::string command, std::string args = "{}", std::string window = "settings",
                    std::string url = "ovra://localhost/index.html") {
    CommandResult r = call(command, std::move(args), std::move(window), std::move(url));
    EXPECT_FALSE(r.has_value()) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string("<no error>") : r.error();
  }

  std::optional<std::string> stored_token(const std::string& id) const {
    auto t = settings::read_token(id);
    return t ? *t : std::nullopt;
  }

  bool has_runtime(const std::string& id) const {
    return app_->runtimes.read([&](const auto& map) { return map.contains(id); });
  }

  // The fake service's origin without the trailing "/".
  std::string service_origin() const {
    std::string base = service_.base_url();
    if (base.ends_with('/')) base.pop_back();
    return base;
  }

  WorkerPool pool_{WorkerPool::Options{.warm_threads = 1, .max_threads = 8}};
};

}  // namespace app::testing
