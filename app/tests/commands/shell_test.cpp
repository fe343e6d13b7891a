/*
 * Tests what may be handed to the desktop: which addresses pass the scheme check, and what happens
 * to the sync folder before it is shown. Refused addresses go through both the check and the
 * command, accepted ones only through the check, so the test starts no browser or mail program.
 */
#include "app/commands/shell.h"

#include <gtest/gtest.h>

#include <string>

#include "test_env.h"

namespace app::commands {
namespace {

TEST(OpenExternal, OnlyWebAndMailAddressesAreOpened) {
  struct Case {
    const char* url;
    const char* refusal;  // null: accepted
  };
  // The scheme is what stands before the colon, compared in lower case: "HTTP" passes, and a
  // Windows path is refused as scheme "c". With no colon, nothing before it or a leading digit,
  // the text does not count as a URL.
  const Case cases[] = {
      {"https://cloud.example.org", nullptr},
      {"HTTP://cloud.example.org/x?y=1", nullptr},
      {"mailto:support@example.org", nullptr},
      {"file:///etc/passwd", "URL scheme not allowed: file"},
      {"/usr/bin/xterm", "not a URL"},
      {"/home/user/Zelto Connect", "not a URL"},
      {"tel:+49301234", "URL scheme not allowed: tel"},
      {"javascript:alert(1)", "URL scheme not allowed: javascript"},
      {"smb://server/share", "URL scheme not allowed: smb"},
      {"", "not a URL"},
      {":nothing", "not a URL"},
      {"1http://x", "not a URL"},
      {"C:\\Windows\\notepad.exe", "URL scheme not allowed: c"},
  };
  for (const Case& c : cases) {
    auto scheme = allowed_external_scheme(c.url);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(scheme) << c.url;
    } else {
      ASSERT_FALSE(scheme) << c.url;
      EXPECT_EQ(scheme.error(), c.refusal) << c.url;
      // The command refuses it the same way before anything is handed to the desktop.
      EXPECT_EQ(open_external(CommandContext{}, c.url).error(), c.refusal) << c.url;
    }
  }
}

class OpenSyncFolderTest : public testing::ScratchHome {};

TEST_F(OpenSyncFolderTest, AMissingSyncFolderIsCreatedBeforeItIsShown) {
  auto s = settings::Settings::defaults();
  // Neither "gone" nor "Sync" exists yet, so the missing parent has to be created as well.
  s.sync_root = root() / "home" / "gone" / "Sync";
  auto app = AppContext::create(std::move(s));
  // Whether a file manager answers depends on the machine; the folder exists either way.
  (void)open_sync_folder(CommandContext{app, nullptr, "settings", ""});
  EXPECT_TRUE(std::filesystem::is_directory(root() / "home" / "gone" / "Sync"));
}

TEST_F(OpenSyncFolderTest, AFolderThatCannotBeCreatedIsReportedMissing) {
  testing::write_file(root() / "home" / "blocker", "x");
  auto s = settings::Settings::defaults();
  // The parent is a regular file, so no folder can be created below it.
  s.sync_root = root() / "home" / "blocker" / "Sync";
  auto app = AppContext::create(std::move(s));
  auto reply = open_sync_folder(CommandContext{app, nullptr, "settings", ""});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no such path: " + (root() / "home" / "blocker" / "Sync").string());
  // A context without an app gets its own error, as there are no settings to take a folder from.
  EXPECT_EQ(open_sync_folder(CommandContext{}).error(), "application state not available");
}

}  // namespace
}  // namespace app::commands
