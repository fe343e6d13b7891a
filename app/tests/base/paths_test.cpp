/*
 * Checks where the program's files go: the data folder from XDG_DATA_HOME and HOME, the default
 * sync folder, and the database and token file of each account. ScopedEnv sets or unsets the
 * variables for one block, so the cases do not affect each other. Account ids become part of file
 * names, so ids that could change the path are refused.
 */
#include "app/base/paths.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace app {
namespace {

using testing::ScopedEnv;

TEST(PathsTest, AppDataDirFollowsXdgDataHomeThenHomeThenCurrentFolder) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/data/u");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(paths::app_data_dir(), "/data/u/ZeltoConnect");
  }
  // Unset, empty and relative values all count as no value, and HOME decides instead.
  for (const char* data : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv data_env("XDG_DATA_HOME", data);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(paths::app_data_dir(), "/home/u/.local/share/ZeltoConnect") << (data ? data : "");
  }
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(paths::app_data_dir(), "./ZeltoConnect");
}

TEST(PathsTest, DefaultSyncFolderIsUnderHomeOrCurrentFolder) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(paths::default_sync_folder(), "/home/u/Zelto Connect");
  }
  ScopedEnv home("HOME", "");
  EXPECT_EQ(paths::default_sync_folder(), "./Zelto Connect");
}

class AccountFilesTest : public testing::ScratchHome {};

TEST_F(AccountFilesTest, NamesPerAccount) {
  // Only the exact id "primary" gets the plain names; "Primary" and the empty id get a suffix like
  // any other.
  struct Case {
    std::string id, db, token;
  } cases[] = {
      {"primary", "state.db", "token"},
      {"Primary", "state-Primary.db", "token-Primary"},
      {"a2", "state-a2.db", "token-a2"},
      {"", "state-.db", "token-"},
      {"acc.1 x", "state-acc.1 x.db", "token-acc.1 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*settings::state_db_path(c.id), app_dir() / c.db) << c.id;
    EXPECT_EQ(*settings::token_fallback_path(c.id), app_dir() / c.token) << c.id;
  }
  EXPECT_EQ(paths::resolve_state_db("x.db"), app_dir() / "x.db");
  EXPECT_FALSE(std::filesystem::exists(app_dir())) << "path helpers must create nothing";
}

TEST_F(AccountFilesTest, RefusesIdsThatCouldLeaveTheFolder) {
  // The length is given for "a\0b" because the string would otherwise end at the null byte and
  // become the valid id "a". Two dots are refused even inside a name, as in "x..y".
  for (std::string id : {std::string("../x"), std::string(".."), std::string("a/b"),
                         std::string("/etc/passwd"), std::string("a\\b"), std::string("a\0b", 3),
                         std::string("a\nb"), std::string("\x7f"), std::string("x..y")}) {
    EXPECT_FALSE(paths::is_safe_account_id(id)) << id;
    auto db = settings::state_db_path(id);
    ASSERT_FALSE(db) << id;
    EXPECT_EQ(db.error().full_message(), "invalid account id");
    EXPECT_FALSE(settings::token_fallback_path(id)) << id;
  }
  // Bytes outside ASCII are allowed; only control characters, separators and double dots are
  // refused above.
  EXPECT_TRUE(paths::is_safe_account_id("b7c1-ä"));
}

}  // namespace
}  // namespace app
