/*
 * Checks the commands that register, report and remove the sync root, called directly and not
 * through the dispatcher. Each test starts with its own application state and an empty status
 * cache, and compares the status reply as text around the commands. Registering creates the folder
 * and also connects a running account that waits for its sync root; removing takes back the
 * registration but leaves a mounted connection alone. The connection belongs to the whole process,
 * so TearDown resets it for the next test. Tests that mount need root and /dev/fuse and are
 * skipped otherwise.
 */
#include "app/commands/fileprovider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/cloud_files/windows_cfapi.h"
#include "app/settings/settings.h"
#include "command_fixture.h"
#include "platform/sync_root_connection.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class FileProviderTest : public testing::CommandTest {
 protected:
  // The status cache outlives a single test. It is emptied here so that the first status() cannot
  // answer with what an earlier test registered.
  void SetUp() override {
    CommandTest::SetUp();
    windows_cfapi::invalidate_status_cache();
    make_app();
  }
  void TearDown() override {
    // The connection is reset while the state of the base fixture, which it was made with, still
    // exists.
    windows_cfapi::reset_connection_for_testing();
    windows_cfapi::invalidate_status_cache();
    CommandTest::TearDown();
  }

  // Gives the reply as text, so the order of the keys is compared too. A failed command is
  // recorded and yields "null", which matches neither constant below.
  std::string status() {
    auto reply = fileprovider_status(ctx());
    EXPECT_TRUE(reply);
    return reply.value_or(Json()).dump();
  }
  static constexpr const char* kUnregistered =
      R"({"kind":"cloudfiles","registered":false,"supported":true})";
  static constexpr const char* kRegistered =
      R"({"kind":"cloudfiles","registered":true,"supported":true})";
};

TEST_F(FileProviderTest, RegisterAndRemoveTheSyncRoot) {
  EXPECT_EQ(status(), kUnregistered);
  // The folder is not there yet, so the directory found afterwards was created by registering.
  ASSERT_FALSE(fs::exists(sync_root()));
  EXPECT_EQ(fileprovider_register(ctx()).value(), "registered: ZeltoConnectDesktop sync root");
  EXPECT_TRUE(fs::is_directory(sync_root()));
  EXPECT_EQ(status(), kRegistered);
  // The second round removes a registration that is already gone and must get the same reply and
  // status.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fileprovider_remove(ctx()).value(), "removed: ZeltoConnectDesktop sync root");
    EXPECT_EQ(status(), kUnregistered);
  }
}

TEST_F(FileProviderTest, RegisterNeedsAnActiveAccountAndACreatableFolder) {
  app_->settings.write([](settings::Settings& s) { s.active_account.reset(); });
  EXPECT_EQ(fileprovider_register(ctx()).error(), "no active account");
  EXPECT_FALSE(fs::exists(sync_root()));

  // A regular file stands where the parent directory would have to be, so creating the folder
  // fails even for root.
  testing::write_file(root() / "home" / "file", "x");
  app_->settings.write([&](settings::Settings& s) {
    s.active_account = "work";
    s.sync_root = root() / "home" / "file" / "Sync";
  });
  auto reply = fileprovider_register(ctx());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("create sync root ")) << reply.error();
  EXPECT_EQ(status(), kUnregistered);
}

TEST_F(FileProviderTest, RemoveLeavesAMountedConnectionAndTheSettingsAlone) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) {
    GTEST_SKIP() << "connecting a sync root needs root and /dev/fuse to mount it";
  }
  start_runtime(std::chrono::seconds(3600));
  ASSERT_TRUE(windows_cfapi::connect_sync_root(sync_root(), "work", app_));
  // Taken before the removal, to ask the platform about this very connection afterwards.
  const auto key = windows_cfapi::current_connection()->connection_key;
  // The connection's session may record its first pass in the settings: let it finish first.
  tasks::stop_all();
  // Brings the file up to date with the settings in memory, so that any difference at the end
  // would come from the removal.
  ASSERT_TRUE(app_->settings.read([](const auto& s) { return s.save(); }));
  const std::string settings_text = testing::read_file(settings::settings_file_path());
  EXPECT_EQ(status(), kRegistered);

  EXPECT_EQ(fileprovider_remove(ctx()).value(), "removed: ZeltoConnectDesktop sync root");
  EXPECT_EQ(status(), kUnregistered);
  // Registration and connection are separate: the status says unregistered while the mount goes
  // on.
  EXPECT_TRUE(platform::is_connected(key));
  EXPECT_EQ(testing::read_file(settings::settings_file_path()), settings_text);
}

// The running account's connect failed (here: the process's one connection was taken), so it waits
// for its sync root. Switching the integration on connects it, as its runtime's start would; while
// it still cannot be connected, the reply says why instead of claiming success.
TEST_F(FileProviderTest, RegisterConnectsTheRunningAccountThatWaitsForItsSyncRoot) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) {
    GTEST_SKIP() << "connecting a sync root needs root and /dev/fuse to mount it";
  }
  start_runtime(std::chrono::seconds(3600));
  const fs::path other = root() / "home" / "Other";
  fs::create_directories(other);
  auto taken = platform::connect_sync_root(other, {});
  ASSERT_TRUE(taken) << taken.error().full_message();
  // Frees the other connection even when an ASSERT leaves the test early; otherwise it would block
  // the tests that follow. On the normal path it is already disconnected by then, so the result is
  // ignored.
  struct Release {
    platform::ConnectionKey key;
    ~Release() { (void)platform::disconnect_sync_root(key); }
  } release{*taken};
  // This attempt has to fail: it is what leaves the running account waiting for its sync root.
  auto refused = windows_cfapi::connect_sync_root(sync_root(), "work", app_);
  ASSERT_FALSE(refused);
  ASSERT_FALSE(windows_cfapi::current_connection());

  auto still_refused = fileprovider_register(ctx());
  ASSERT_FALSE(still_refused);
  EXPECT_EQ(still_refused.error(),
            windows_cfapi::unavailable_text(windows_cfapi::kAlreadyConnected));
  // The reply is an error, but only the connecting failed; the registration itself stands.
  EXPECT_EQ(status(), kRegistered);
  EXPECT_FALSE(windows_cfapi::current_connection());

  ASSERT_TRUE(platform::disconnect_sync_root(*taken));
  EXPECT_EQ(fileprovider_register(ctx()).value(), "registered: ZeltoConnectDesktop sync root");
  const auto connection = windows_cfapi::current_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->account_id, "work");
  EXPECT_TRUE(platform::is_connected(connection->connection_key));
  EXPECT_EQ(status(), kRegistered);

  // Connected already: registering again changes nothing.
  EXPECT_EQ(fileprovider_register(ctx()).value(), "registered: ZeltoConnectDesktop sync root");
  // The same key shows that the existing connection was kept and not replaced by a new one.
  EXPECT_EQ(windows_cfapi::current_connection()->connection_key, connection->connection_key);
}

}  // namespace
}  // namespace app::commands
