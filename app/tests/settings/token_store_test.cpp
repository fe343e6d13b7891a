#include "app/settings/token_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/base/paths.h"
#include "app/settings/keyring.h"
#include "ovra_core/log.h"
#include "test_env.h"

namespace app::settings {
namespace {

namespace log = ovra_core::log;

// Skips the test unless the wrapper ran it with (or without) a Secret Service.
#define REQUIRE_KEYRING_MODE(keyring)                                                          \
  do {                                                                                         \
    auto mode = testing::keyring_mode();                                                       \
    if (!mode) GTEST_SKIP() << "run through run_with_keyring.sh to test the credential store"; \
    if (*mode != (keyring)) GTEST_SKIP() << "needs the other keyring mode";                    \
  } while (0)

class TokenStoreTest : public testing::ScratchHome {
 protected:
  // Accounts share one keyring across the tests of a run: start each test from nothing.
  void SetUp() override {
    for (const char* id : {"primary", "Primary", "a2", "b3"}) delete_token(id);
  }
  void TearDown() override { SetUp(); }

  std::filesystem::path fallback(std::string_view id) { return *token_fallback_path(id); }
};

TEST_F(TokenStoreTest, KeyringUserNames) {
  EXPECT_EQ(keyring_user("primary"), "api-token");
  EXPECT_EQ(keyring_user("Primary"), "api-token:Primary");
  EXPECT_EQ(keyring_user("a2"), "api-token:a2");
}

TEST_F(TokenStoreTest, NothingStoredIsNoTokenAndNoLogLine) {
  log::ScopedCapture capture;
  auto token = read_token("a2");
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(TokenStoreTest, WithKeyringTheTokenGoesThereAndNoFileIsWritten) {
  REQUIRE_KEYRING_MODE(true);
  log::ScopedCapture capture;
  ASSERT_TRUE(store_token("a2", " tok en\n"));
  EXPECT_FALSE(std::filesystem::exists(fallback("a2")));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(keyring::get_secret(kKeyringService, "api-token:a2"), " tok en\n");
  EXPECT_EQ(*read_token("a2"), " tok en\n");  // not trimmed
  EXPECT_FALSE(read_token("primary")->has_value());
  EXPECT_FALSE(read_token("Primary")->has_value());
}

// The presence probe reads the entries the token store writes: one schema for both.
TEST_F(TokenStoreTest, ThePresenceProbeSeesTheStoredToken) {
  REQUIRE_KEYRING_MODE(true);
  EXPECT_EQ(keyring::probe_secret(kKeyringService, keyring_user("a2")), keyring::Presence::kNone);
  ASSERT_TRUE(store_token("a2", "tok"));
  EXPECT_EQ(keyring::probe_secret(kKeyringService, keyring_user("a2")), keyring::Presence::kFound);
  EXPECT_EQ(keyring::probe_secret(kKeyringService, keyring_user("b3")), keyring::Presence::kNone);
  delete_token("a2");
  EXPECT_EQ(keyring::probe_secret(kKeyringService, keyring_user("a2")), keyring::Presence::kNone);
}

TEST_F(TokenStoreTest, KeyringWinsOverTheFallbackFile) {
  REQUIRE_KEYRING_MODE(true);
  testing::write_file(fallback("primary"), "from-file");
  ASSERT_TRUE(store_token("primary", "from-keyring"));
  EXPECT_EQ(*read_token("primary"), "from-keyring");
  EXPECT_EQ(testing::read_file(fallback("primary")), "from-file");  // neither written nor removed
  delete_token("primary");
  EXPECT_FALSE(std::filesystem::exists(fallback("primary")));
  EXPECT_FALSE(read_token("primary")->has_value());
}

TEST_F(TokenStoreTest, WithoutKeyringTheTokenGoesToAPrivateFileWithAWarning) {
  REQUIRE_KEYRING_MODE(false);
  log::ScopedCapture capture;
  ASSERT_TRUE(store_token("a2", "t0k\n"));
  ASSERT_EQ(testing::read_file(fallback("a2")), "t0k\n");
  struct stat st {};
  ASSERT_EQ(::stat(fallback("a2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto warns = capture.find(
      "keychain write failed; token stored in fallback file at " + fallback("a2").string(),
      "ZeltoConnect::settings");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::kWarn);
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("t0k"), std::string::npos) << "token in a log line";
  }
  EXPECT_EQ(*read_token("a2"), "t0k");
  // The primary account has its own file and keyring user.
  ASSERT_TRUE(store_token("primary", "p"));
  EXPECT_EQ(testing::read_file(app_dir() / "token"), "p");
  EXPECT_FALSE(read_token("Primary")->has_value());
}

TEST_F(TokenStoreTest, FallbackFileIsTrimmedAndBlanksAreAnEmptyToken) {
  struct Case {
    std::string content;
    std::string token;
  } cases[] = {
      {"abc\n", "abc"},
      {"  abc \r\n", "abc"},
      {"\xc2\xa0\xe3\x80\x80"
       "abc\xe2\x80\xa8",
       "abc"},  // no-break, ideographic, line separator
      {"a b", "a b"},
      {"", ""},
      {" \t\n ", ""},
  };
  for (const Case& c : cases) {
    testing::write_file(fallback("b3"), c.content);
    auto token = read_token("b3");
    ASSERT_TRUE(token) << c.content;
    ASSERT_TRUE(token->has_value()) << c.content;
    EXPECT_EQ(**token, c.token) << c.content;
  }
}

TEST_F(TokenStoreTest, UnreadableFallbackFileIsAnError) {
  std::filesystem::create_directories(fallback("a2"));
  auto token = read_token("a2");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().full_message(), "Is a directory");
  delete_token("a2");
  EXPECT_TRUE(std::filesystem::is_directory(fallback("a2")));

  testing::write_file(fallback("b3"), "bad \xff utf-8");
  EXPECT_FALSE(read_token("b3"));
}

TEST_F(TokenStoreTest, AFailedFallbackWriteFailsTheStoreWithoutAWarning) {
  REQUIRE_KEYRING_MODE(false);
  std::filesystem::create_directories(fallback("a2") / "x");  // a folder where the file belongs
  log::ScopedCapture capture;
  auto stored = store_token("a2", "t");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find<std::error_code>(), nullptr) << "the system's error";
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(std::filesystem::is_directory(fallback("a2") / "x"));
  std::filesystem::remove_all(fallback("a2"));
}

TEST_F(TokenStoreTest, FallbackFileIsNeverReadOrWrittenThroughASymbolicLink) {
  auto elsewhere = root() / "elsewhere";
  testing::write_file(elsewhere, "not a token");
  std::filesystem::create_directories(app_dir());
  std::filesystem::create_symlink(elsewhere, fallback("a2"));
  EXPECT_FALSE(read_token("a2"));
  if (testing::keyring_mode() == false) {
    ASSERT_TRUE(store_token("a2", "new"));
    EXPECT_EQ(testing::read_file(elsewhere), "not a token");
    EXPECT_FALSE(std::filesystem::is_symlink(fallback("a2")));
    EXPECT_EQ(*read_token("a2"), "new");
  }
}

TEST_F(TokenStoreTest, DeleteRemovesEverythingAndIsSilentWhenNothingIsStored) {
  log::ScopedCapture capture;
  delete_token("a2");
  ASSERT_TRUE(store_token("a2", "x"));
  testing::write_file(fallback("a2"), "y");
  delete_token("a2");
  EXPECT_FALSE(std::filesystem::exists(fallback("a2")));
  EXPECT_FALSE(read_token("a2")->has_value());
}

TEST_F(TokenStoreTest, UnsafeAccountIdsAreRefused) {
  EXPECT_FALSE(store_token("../evil", "x"));
  EXPECT_FALSE(read_token("a/b"));
  delete_token("..");
  EXPECT_FALSE(std::filesystem::exists(root() / "data" / "token-"));
}

TEST(KeyringTimeoutTest, ACallThatDoesNotReturnIsCancelled) {
  bool cancelled = false;
  keyring::run_with_timeout(
      [&](GCancellable* c) {
        while (!g_cancellable_is_cancelled(c))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancelled = true;
      },
      std::chrono::milliseconds(20));
  EXPECT_TRUE(cancelled);
}

TEST(KeyringTimeoutTest, AQuickCallIsNotCancelled) {
  GCancellable* seen = nullptr;
  bool cancelled = true;
  keyring::run_with_timeout(
      [&](GCancellable* c) {
        seen = c;
        cancelled = g_cancellable_is_cancelled(c);
      },
      std::chrono::minutes(10));
  EXPECT_NE(seen, nullptr);
  EXPECT_FALSE(cancelled);
}

}  // namespace
}  // namespace app::settings
