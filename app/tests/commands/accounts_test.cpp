// Listing, switching, pausing, removing and signing out accounts, called through the dispatcher
// with runtimes running against the fake service.

#include "app/commands/accounts.h"

#include <gtest/gtest.h>

#include <atomic>

#include "account_fixture.h"
#include "app/base/paths.h"
#include "app/settings/token_presence.h"

namespace app::commands {
namespace {

using testing::eventually;
using testing::read_file;
using Json = nlohmann::ordered_json;

// Each test builds the application state, starts runtimes where it needs them, calls commands by
// name and then checks what they left behind. An account's state is spread over the settings in
// memory and on disk, the token store, the running runtimes and the active store, engine and
// client, so the checks compare several of these. make_app has to run first, because the rest
// works through app_. A started runtime does not count as active until set_active_runtime puts its
// handles in place.
class AccountsTest : public testing::AccountTest {
 protected:
  // "work" (active) and "other" on the same service; only "work" has a token.
  void make_two_accounts() {
    make_app();
    app_->settings.write(
        [&](settings::Settings& s) { s.accounts.push_back(other_account(service_.base_url())); });
    // Tokens are stored under the account's id, so leaving out "other" is what makes it show as
    // unpaired. A failed assertion here ends only this helper, not the test that called it.
    ASSERT_TRUE(settings::store_token("work", token_));
  }

  // Reads the file rather than app_->settings, so a command that changed only the memory copy
  // fails. If decoding fails, the failure is recorded and default settings are returned.
  settings::Settings saved_settings() const {
    auto s = settings::Settings::decode(read_file(app_dir() / "settings.json"));
    EXPECT_TRUE(s.has_value());
    return s.value_or(settings::Settings{});
  }

  // Whether the active handles are exactly `runtime`'s.
  bool active_is(const AccountRuntime& runtime) const {
    auto store = app_->active_store.copy();
    auto engine = app_->active_engine.copy();
    auto client = app_->active_client.copy();
    // Each handle is tested for presence before it is dereferenced, so an empty one gives false.
    // The store is matched by its pool's address, the client only by its token, so accounts
    // compared here need different tokens.
    return store && &store->pool() == &runtime.store.pool() && engine &&
           engine->status == runtime.engine.status && client &&
           client->token() == runtime.api.token();
  }
};

TEST_F(AccountsTest, ListWithNoAccountsAndUnknownIds) {
  make_app();
  // The active id is reset along with the list, so it does not name an account that is gone.
  // "work" is then as unknown as "nobody".
  app_->settings.write([](settings::Settings& s) {
    s.accounts.clear();
    s.active_account.reset();
  });
  EXPECT_EQ(ok("list_accounts"), Json::array());
  for (const char* args : {R"({"id":"work"})", R"({"id":"nobody"})"}) {
    EXPECT_EQ(error("switch_account", args), kUnknownAccount);
    EXPECT_EQ(error("pause_account", args), kUnknownAccount);
  }
  // A missing key gets the argument error, not kUnknownAccount, and the text names both the
  // command and the key.
  EXPECT_EQ(error("switch_account", "{}"),
            "invalid args `id` for command `switch_account`: command switch_account missing "
            "required key id");
}

TEST_F(AccountsTest, ListShowsEachAccountsState) {
  make_two_accounts();
  AccountRuntime work = start(account(), token_);
  main::set_active_runtime(*app_, work);
  // Index 1 is "other", which make_two_accounts appended after "work". Its saved flag is set while
  // the engine paused below is the one of "work", so a list reading the wrong source would show
  // both values reversed.
  app_->settings.write([](settings::Settings& s) { s.accounts[1].paused = true; });
  // The live pause of the engine is not what the list shows.
  ovra_sync::engine::pause(work.engine);

  Json list = ok("list_accounts");
  ASSERT_EQ(list.size(), 2u);
  // Comparing the dumped text also pins the order of the keys, since ordered_json keeps insertion
  // order. An extra key fails too.
  EXPECT_EQ(list[0].dump(), Json({{"id", "work"},
                                  {"label", "Work"},
                                  {"api_base_url", service_.base_url()},
                                  {"sync_root", sync_root().string()},
                                  {"active", true},
                                  {"paired", true},
                                  {"running", true},
                                  {"paused", false}})
                                .dump());
  EXPECT_EQ(list[1]["id"], "other");
  EXPECT_EQ(list[1]["active"], false);
  EXPECT_EQ(list[1]["paired"], false);
  EXPECT_EQ(list[1]["running"], false);
  EXPECT_EQ(list[1]["paused"], true);
}

TEST_F(AccountsTest, SwitchToAnAccountWithoutRuntimeAndBack) {
  make_two_accounts();
  AccountRuntime work = start(account(), token_);
  main::set_active_runtime(*app_, work);

  EXPECT_EQ(ok("switch_account", R"({"id":"other"})"), nullptr);
  // "other" has no runtime, so these handles must become empty. If they stayed, later commands
  // would act on the store and engine of "work".
  EXPECT_FALSE(app_->active_engine.copy());
  EXPECT_FALSE(app_->active_store.copy());
  // The client is replaced, not cleared: it points at the new account's service but carries no
  // token.
  auto client = app_->active_client.copy();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->token());
  EXPECT_EQ(client->base_url(), service_.base_url());
  EXPECT_EQ(read_file(app_dir() / "sync-root.txt"), (root() / "home" / "Other").string());
  settings::Settings saved = saved_settings();
  EXPECT_EQ(saved.active_account, "other");
  EXPECT_EQ(saved.sync_root, root() / "home" / "Other");
  Json list = ok("list_accounts");
  EXPECT_EQ(list[1]["active"], true);
  EXPECT_EQ(list[0]["running"], true);  // the old account keeps syncing

  EXPECT_EQ(ok("switch_account", R"({"id":"work"})"), nullptr);
  // The runtime of "work" was never stopped, so switching back must pick up that same one.
  EXPECT_TRUE(active_is(work));
  EXPECT_EQ(read_file(app_dir() / "sync-root.txt"), sync_root().string());
  // Ids are matched by exact case.
  EXPECT_EQ(error("switch_account", R"({"id":"WORK"})"), kUnknownAccount);
}

TEST_F(AccountsTest, PauseAndResumeOneAccountRefreshTheTray) {
  make_two_accounts();
  AccountRuntime work = start(account(), token_);
  AccountRuntime other = start(other_account(service_.base_url()), service_.issue_token());
  main::set_active_runtime(*app_, work);
  // Atomic, so the count stays correct even if the hook runs on another thread.
  std::atomic<int> refreshes{0};
  tray::set_refresh_hook([&] { ++refreshes; });

  EXPECT_EQ(ok("pause_account", R"({"id":"other"})"), nullptr);
  EXPECT_TRUE(ovra_sync::engine::is_paused(other.engine));
  EXPECT_FALSE(ovra_sync::engine::is_paused(work.engine));
  settings::Settings saved = saved_settings();
  EXPECT_TRUE(saved.accounts[1].paused);
  EXPECT_FALSE(saved.paused);
  EXPECT_EQ(refreshes, 1);

  // Pausing the active account leaves the top-level flag alone too.
  EXPECT_EQ(ok("pause_account", R"({"id":"work"})"), nullptr);
  EXPECT_FALSE(saved_settings().paused);
  EXPECT_EQ(ok("resume_account", R"({"id":"other"})"), nullptr);
  EXPECT_FALSE(ovra_sync::engine::is_paused(other.engine));
  EXPECT_FALSE(saved_settings().accounts[1].paused);
  // One refresh from the first pause, one from pausing "work" and one from resuming "other" make
  // 3. The failed call below adds none.
  EXPECT_EQ(refreshes, 3);

  EXPECT_EQ(error("resume_account", R"({"id":"nobody"})"), kUnknownAccount);
  EXPECT_EQ(refreshes, 3);
}

TEST_F(AccountsTest, OnlyPauseAndResumeRefreshTheTray) {
  make_two_accounts();
  std::atomic<int> refreshes{0};
  tray::set_refresh_hook([&] { ++refreshes; });
  ok("list_accounts");
  ok("switch_account", R"({"id":"other"})");
  ok("switch_account", R"({"id":"work"})");
  service_.set_pairing_code("NEW");
  ok("pair_device", Json({{"code", "NEW"}, {"apiBaseUrl", service_.base_url()}}).dump());
  ok("remove_account", R"({"id":"other"})");
  ok("logout");
  EXPECT_EQ(refreshes, 0);
  // This shows that the hook was live, so the zero above means something. Logout kept the account,
  // so "work" can still be paused.
  ok("pause_account", R"({"id":"work"})");
  EXPECT_EQ(refreshes, 1);
}

TEST_F(AccountsTest, RemovingTheActiveAccountStopsItAndActivatesTheNext) {
  make_two_accounts();
  const std::string other_token = service_.issue_token();
  ASSERT_TRUE(settings::store_token("other", other_token));
  std::shared_ptr<const ovra_core::DoneSignal> work_closed;
  std::shared_ptr<SyncLoopThread> work_loop;
  {
    // The block drops the test's own copy of the runtime before the removal. Only the closed
    // signal and the loop are kept, to be checked afterwards.
    AccountRuntime work = start(account(), token_);
    main::set_active_runtime(*app_, work);
    work_closed = work.store.closed_signal();
    work_loop = work.loop;
  }
  AccountRuntime other = start(other_account(service_.base_url()), other_token);
  auto db = settings::state_db_path("work");
  ASSERT_TRUE(db);
  // Without this check, the file's absence after the removal would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(*db));

  EXPECT_EQ(ok("remove_account", R"({"id":"work"})"), nullptr);
  EXPECT_FALSE(has_runtime("work"));
  EXPECT_TRUE(work_closed->is_set());
  ASSERT_TRUE(work_loop);
  EXPECT_TRUE(work_loop->finished());
  EXPECT_FALSE(std::filesystem::exists(*db));
  // SQLite's write-ahead log can hold account data as well, so it must go with the database.
  EXPECT_FALSE(std::filesystem::exists(db->string() + "-wal"));
  EXPECT_FALSE(stored_token("work"));
  EXPECT_TRUE(stored_token("other"));
  settings::Settings saved = saved_settings();
  ASSERT_EQ(saved.accounts.size(), 1u);
  EXPECT_EQ(saved.active_account, "other");
  EXPECT_EQ(saved.api_base_url, service_.base_url());
  // Both accounts use the same service address, so it is the sync root that proves the top-level
  // values now come from "other".
  EXPECT_EQ(saved.sync_root, root() / "home" / "Other");
  EXPECT_TRUE(active_is(other));
  // The sync folder's files stay.
  EXPECT_TRUE(std::filesystem::exists(sync_root()));
}

TEST_F(AccountsTest, RemovingTheLastAccountClearsEveryActiveHandle) {
  make_app();
  ASSERT_TRUE(settings::store_token("work", token_));
  {
    AccountRuntime work = start(account(), token_);
    main::set_active_runtime(*app_, work);
  }
  EXPECT_EQ(ok("remove_account", R"({"id":"work"})"), nullptr);
  settings::Settings saved = saved_settings();
  EXPECT_TRUE(saved.accounts.empty());
  EXPECT_FALSE(saved.active_account);
  EXPECT_FALSE(app_->active_engine.copy());
  EXPECT_FALSE(app_->active_store.copy());
  // The removed account's token must not stay in use.
  EXPECT_FALSE(app_->active_client.copy());
  EXPECT_TRUE(app_->runtimes.copy().empty());
}

TEST_F(AccountsTest, RemovingAnotherAccountKeepsTheActiveOne) {
  make_two_accounts();
  AccountRuntime work = start(account(), token_);
  main::set_active_runtime(*app_, work);
  // "other" has neither a token nor a runtime here, and removing it still succeeds.
  EXPECT_EQ(ok("remove_account", R"({"id":"other"})"), nullptr);
  EXPECT_TRUE(active_is(work));
  EXPECT_EQ(saved_settings().active_account, "work");
  // An id that names no account: nothing but the saved settings changes.
  EXPECT_EQ(ok("remove_account", R"({"id":"nobody"})"), nullptr);
  EXPECT_TRUE(active_is(work));
  // Two accounts less "other" leave one; the unknown id took nothing away.
  EXPECT_EQ(app_->settings.copy().accounts.size(), 1u);
}

TEST_F(AccountsTest, LogoutKeepsTheAccountButNothingElse) {
  make_app();
  ASSERT_TRUE(settings::store_token("work", token_));
  std::shared_ptr<const ovra_core::DoneSignal> closed;
  {
    AccountRuntime work = start(account(), token_);
    main::set_active_runtime(*app_, work);
    closed = work.store.closed_signal();
  }
  auto db = settings::state_db_path("work");
  ASSERT_TRUE(db);

  EXPECT_EQ(ok("logout"), nullptr);
  EXPECT_FALSE(stored_token("work"));
  EXPECT_FALSE(has_runtime("work"));
  EXPECT_TRUE(closed->is_set());
  EXPECT_FALSE(std::filesystem::exists(*db));
  EXPECT_FALSE(app_->active_engine.copy());
  // Unlike a switch to an unpaired account, logout leaves no client at all.
  EXPECT_FALSE(app_->active_client.copy());
  Json list = ok("list_accounts");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(list[0]["paired"], false);
  EXPECT_EQ(list[0]["running"], false);
}

TEST_F(AccountsTest, LogoutWithoutActiveAccountActsOnPrimary) {
  make_app();
  // With no active id, logout falls back to the id "primary", even though the list holds only
  // "work". The token of "work" must therefore survive.
  app_->settings.write([](settings::Settings& s) { s.active_account.reset(); });
  ASSERT_TRUE(settings::store_token("primary", token_));
  ASSERT_TRUE(settings::store_token("work", token_));
  EXPECT_EQ(ok("logout"), nullptr);
  EXPECT_FALSE(stored_token("primary"));
  EXPECT_TRUE(stored_token("work"));
}

TEST_F(AccountsTest, WindowCommandsWithoutWindows) {
  make_app();
  // Without an application the login command reports an error, while open_web_app still answers
  // null.
  EXPECT_EQ(error("add_account_login"), kNoApplication);
  EXPECT_EQ(ok("open_web_app"), nullptr);
}

}  // namespace
}  // namespace app::commands
