/*
 * Takes factory_reset through three states: nothing to delete, a running engine with two accounts,
 * and a folder that refuses to go. The middle case keeps handles on the loop, the store's closed
 * signal and the connection, so that it can tell a real stop from an app that merely forgot its
 * runtime. The outcome is read from the reply, the app state, the token store and the disk.
 */
#include "app/commands_reset.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "app/paths.h"
#include "app/token_store.h"
#include "app/windows_cfapi.h"
#include "command_fixture.h"
#include "platform/sync_root_connection.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

// Decides whether the test makes a real connection. Where it is false, that part is left out and
// the rest still runs.
bool can_mount() { return ::geteuid() == 0 && fs::exists("/dev/fuse"); }

class FactoryResetTest : public testing::CommandTest {
 protected:
  void TearDown() override {
    windows_cfapi::reset_connection_for_testing();
    CommandTest::TearDown();
  }
};

TEST_F(FactoryResetTest, WithoutAccountsOrDataFolderItAnswersNull) {
  // Built from plain defaults, so there is no account to stop. The first call has nothing to
  // remove, the second finds a lone log file.
  app_ = AppContext::create(settings::Settings::defaults());
  EXPECT_EQ(factory_reset(ctx()).value(), nullptr);
  fs::create_directories(app_dir() / "logs");
  testing::write_file(app_dir() / "logs" / "zeltoconnect.log.2026-01-01", "x");
  EXPECT_EQ(factory_reset(ctx()).value(), nullptr);
  EXPECT_FALSE(fs::exists(app_dir()));
}

TEST_F(FactoryResetTest, StopsEverythingDeletesTheDataFolderAndKeepsTheUsersFiles) {
  start_runtime(std::chrono::seconds(3600));
  ASSERT_TRUE(settings::store_token("work", token_));
  ASSERT_TRUE(settings::store_token("other", "tok-other"));
  app_->settings.write([](settings::Settings& s) {
    auto second = s.accounts.front();
    second.id = "other";
    s.accounts.push_back(second);
  });
  // Saved so that both accounts are on disk too, and not only in memory, when the reset starts.
  ASSERT_TRUE(app_->settings.read([](const auto& s) { return s.save(); }));
  testing::write_file(sync_root() / "mine.txt", "my own file");

  // The key is copied out because the connection itself should be gone after the reset, while its
  // key can still be asked about.
  std::optional<platform::ConnectionKey> mounted;
  if (can_mount()) {
    ASSERT_TRUE(windows_cfapi::connect_sync_root(sync_root(), "work", app_));
    mounted = windows_cfapi::current_connection()->connection_key;
    ASSERT_TRUE(platform::is_connected(*mounted));
  }
  ASSERT_TRUE(fs::exists(app_dir() / "state-work.db"));
  // The command must see the runtime as its only holder, as in the program.
  auto loop = runtime_->loop;
  // Fetched while runtime_ is still there; the signal can be waited on after the store it belongs
  // to has been let go.
  auto closed = runtime_->store.closed_signal();
  runtime_.reset();

  EXPECT_EQ(factory_reset(ctx()).value(), nullptr);

  EXPECT_TRUE(app_->runtimes.read([](const auto& m) { return m.empty(); }));
  EXPECT_FALSE(app_->active_engine.copy());
  EXPECT_FALSE(app_->active_store.copy());
  EXPECT_FALSE(app_->active_client.copy());
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->finished());
  // Waiting until now means not waiting: a store that closes only later fails the test.
  EXPECT_TRUE(closed->wait_until(std::chrono::steady_clock::now()));
  if (mounted) {
    EXPECT_FALSE(platform::is_connected(*mounted));
  }
  EXPECT_FALSE(windows_cfapi::sync_root_status(sync_root()));

  EXPECT_FALSE(fs::exists(app_dir()));
  for (const char* id : {"work", "other"}) {
    // A successful lookup that finds nothing is the wanted result; a lookup that fails would stop
    // at the ASSERT.
    auto token = settings::read_token(id);
    ASSERT_TRUE(token);
    EXPECT_FALSE(*token) << id;
  }
  // The settings in memory are the defaults: a save does not bring the accounts back.
  const auto now = app_->settings.copy();
  EXPECT_EQ(now, settings::Settings::defaults());
  EXPECT_EQ(testing::read_file(sync_root() / "mine.txt"), "my own file");
}

TEST_F(FactoryResetTest, WhatCannotBeDeletedIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a folder that cannot be removed";
  make_app();
  const fs::path busy = app_dir() / "logs";
  fs::create_directories(busy);
  // The mounted file system keeps the folder busy, so removing it fails even for root.
  ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, nullptr), 0);
  testing::write_file(app_dir() / "settings.json", "{}");
  // Called before the unmount but checked after it, so a failing check cannot leave the mount
  // behind.
  auto reply = factory_reset(ctx());
  ::umount2(busy.c_str(), MNT_DETACH);
  ASSERT_FALSE(reply);
  // The exact text shows that only the busy folder is named. The app folder around it has to stay
  // as well but is not listed.
  EXPECT_EQ(reply.error(), "Zurücksetzen unvollständig, nicht gelöscht: " + busy.string());
  EXPECT_FALSE(fs::exists(app_dir() / "settings.json"));
}

}  // namespace
}  // namespace app::commands
