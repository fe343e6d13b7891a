/*
 * Runs factory_reset against real files, stored tokens and, where mounting is possible, a live
 * sync root connection. Each case builds an app state through the command fixture, puts data under
 * the app folder, calls the command and then looks at what is left in memory, on disk and in the
 * token store. A complete reset answers a null value; an incomplete one answers an error text that
 * lists what stayed behind.
 */
#include "app/commands/reset.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <set>
#include <string>

#include "app/base/paths.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/settings/token_store.h"
#include "command_fixture.h"
#include "platform/sync_root_connection.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

// Both conditions are needed for a real connection. Without them the large test below only
// registers the folder, so it still runs for an ordinary user.
bool can_mount() { return ::geteuid() == 0 && fs::exists("/dev/fuse"); }

class FactoryResetTest : public testing::CommandTest {
 protected:
  // Connection state is reached through free functions and not through the app object, so it is
  // cleared here before the base fixture takes its own state apart.
  void TearDown() override {
    windows_cfapi::reset_connection_for_testing();
    CommandTest::TearDown();
  }
};

TEST_F(FactoryResetTest, WithoutAccountsOrDataFolderItAnswersNull) {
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
  // The second account is a copy of the first under another id and gets no runtime of its own. Its
  // token must go all the same, so a reset that looked only at running accounts would fail here.
  app_->settings.write([](settings::Settings& s) {
    auto second = s.accounts.front();
    second.id = "other";
    s.accounts.push_back(second);
  });
  ASSERT_TRUE(app_->settings.read([](const auto& s) { return s.save(); }));
  testing::write_file(sync_root() / "mine.txt", "my own file");

  // Stays empty on the branch without a mount, which also turns off the matching check after the
  // reset.
  std::optional<platform::ConnectionKey> mounted;
  if (can_mount()) {
    ASSERT_TRUE(windows_cfapi::connect_sync_root(sync_root(), "work", app_));
    mounted = windows_cfapi::current_connection()->connection_key;
    ASSERT_TRUE(platform::is_connected(*mounted));
  } else {
    ASSERT_TRUE(windows_cfapi::register_sync_root(sync_root()));
  }
  // Also fills the status cache: the reset must not leave a stale "registered" behind.
  ASSERT_TRUE(windows_cfapi::sync_root_status(sync_root()));
  ASSERT_TRUE(fs::exists(app_dir() / "state-work.db"));
  // The command must see the runtime as its only holder, as in the program.
  auto loop = runtime_->loop;
  // The loop pointer and the closed signal are taken before runtime_ is dropped. They let the test
  // watch both ends without holding the runtime itself.
  auto closed = runtime_->store.closed_signal();
  runtime_.reset();

  EXPECT_EQ(factory_reset(ctx()).value(), nullptr);

  EXPECT_TRUE(app_->runtimes.read([](const auto& m) { return m.empty(); }));
  EXPECT_FALSE(app_->active_engine.copy());
  EXPECT_FALSE(app_->active_store.copy());
  EXPECT_FALSE(app_->active_client.copy());
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->finished());
  // The deadline is the present moment, so there is no real waiting: the store must already be
  // closed when the command returns.
  EXPECT_TRUE(closed->wait_until(std::chrono::steady_clock::now()));
  if (mounted) {
    EXPECT_FALSE(platform::is_connected(*mounted));
  }
  EXPECT_FALSE(windows_cfapi::sync_root_status(sync_root()));

  EXPECT_FALSE(fs::exists(app_dir()));
  for (const char* id : {"work", "other"}) {
    // The result has two layers: the outer one says that the lookup worked, the inner one whether
    // a token was found.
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount what cannot be removed";
  make_app();
  // A mounted folder and a token file with a file mounted over it cannot be deleted; the token
  // can still be read from it afterwards.
  const fs::path busy = app_dir() / "logs";
  fs::create_directories(busy);
  ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, nullptr), 0);
  const fs::path token_file = *settings::token_fallback_path("work");
  testing::write_file(token_file, "tok-left");
  testing::write_file(root() / "decoy", "tok-left");
  // The bind mount turns the token file into a mount point, which cannot be unlinked. Both files
  // hold the same text, so a read still gives "tok-left".
  ASSERT_EQ(::mount((root() / "decoy").c_str(), token_file.c_str(), nullptr, MS_BIND, nullptr), 0);
  testing::write_file(app_dir() / "settings.json", "{}");
  testing::write_file(app_dir() / "state-work.db", "x");
  fs::create_directories(app_dir() / "cache" / "deep");
  testing::write_file(app_dir() / "cache" / "deep" / "f", "x");

  // The reply is checked only after both unmounts, because a failed ASSERT leaves the test body at
  // once and would leave the mounts in place.
  auto reply = factory_reset(ctx());
  ::umount2(token_file.c_str(), MNT_DETACH);
  ::umount2(busy.c_str(), MNT_DETACH);
  ASSERT_FALSE(reply);
  const std::string prefix = "Zurücksetzen unvollständig, nicht gelöscht: ";
  ASSERT_TRUE(reply.error().starts_with(prefix)) << reply.error();
  std::set<std::string> named;
  std::string rest = reply.error().substr(prefix.size());
  // Splits the list at ", ". For "a, b" the first pass takes "a" and moves from 0 to 3; the second
  // finds no comma, takes the rest and ends the loop through npos.
  for (size_t at = 0; at != std::string::npos;) {
    const size_t comma = rest.find(", ", at);
    named.insert(rest.substr(at, comma == std::string::npos ? comma : comma - at));
    at = comma == std::string::npos ? comma : comma + 2;
  }
  // Only what is really left, not the folders that hold it, and not what went.
  EXPECT_EQ(named, (std::set<std::string>{"Token von work", busy.string(), token_file.string()}));
  EXPECT_FALSE(fs::exists(app_dir() / "settings.json"));
  EXPECT_FALSE(fs::exists(app_dir() / "state-work.db"));
  EXPECT_FALSE(fs::exists(app_dir() / "cache"));
}

}  // namespace
}  // namespace app::commands
