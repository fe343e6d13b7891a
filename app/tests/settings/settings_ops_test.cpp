/*
 * Exercises the helpers that work on settings in memory: adding the default mapping, moving values
 * between the top level and the active account, normalizing paths, and listing accounts that have
 * a token. The top level acts as a working copy, filled by load_active_account() and written back
 * by store_active_account(). Token tests use a scratch home and clear their ids on both sides of a
 * test.
 */
#include <gtest/gtest.h>

#include "app/base/paths.h"
#include "app/settings/settings.h"
#include "app/settings/token_store.h"
#include "test_env.h"

namespace app::settings {
namespace {

// Label and web domain are derived from the id, so a value copied from the wrong account shows up
// in a comparison.
AccountSettings account(std::string id, std::string url, std::string root) {
  AccountSettings a;
  a.id = std::move(id);
  a.label = "label-" + a.id;
  a.api_base_url = std::move(url);
  a.sync_root = std::move(root);
  a.poll_interval_secs = 45;
  a.web_domain = "web-" + a.id;
  return a;
}

TEST(SettingsOpsTest, EnsureDefaultMappingAddsOnceForTheTopLevelSyncRoot) {
  Settings s;
  s.sync_root = "/data/Sync";
  s.accounts.push_back(account("primary", "u", "/r"));
  // The second call must find the mapping added by the first, or the list would grow with repeated
  // calls. Accounts are not touched.
  ensure_default_mapping(s);
  ensure_default_mapping(s);
  ASSERT_EQ(s.mappings.size(), 1u);
  EXPECT_EQ(s.mappings[0].id, "default");
  EXPECT_EQ(s.mappings[0].local_path, "/data/Sync");
  EXPECT_TRUE(s.accounts[0].mappings.empty());
}

TEST(SettingsOpsTest, LoadAndStoreActiveAccountCopyTheWorkingValues) {
  Settings s;
  s.paused = true;
  s.mappings.push_back(SyncMapping::default_for("/old"));
  s.accounts = {account("a1", "http://one", "/one"), account("a2", "http://two", "/two")};
  // The top level is paused and this account is not. Both stay as they are through load and store,
  // so the flag is outside the copied values.
  s.accounts[1].paused = false;
  s.active_account = "a2";
  load_active_account(s);
  EXPECT_EQ(s.api_base_url, "http://two");
  EXPECT_EQ(s.sync_root, "/two");
  EXPECT_EQ(s.poll_interval_secs, 45u);
  EXPECT_TRUE(s.mappings.empty()) << "an empty account list empties the top level";
  EXPECT_EQ(s.web_domain, "web-a2");
  EXPECT_TRUE(s.paused);

  s.sync_root = "/changed";
  s.web_domain.reset();
  s.mappings.push_back(SyncMapping::default_for("/changed"));
  const Settings before = s;
  store_active_account(s);
  EXPECT_EQ(s.accounts[1].sync_root, "/changed");
  EXPECT_FALSE(s.accounts[1].web_domain);
  EXPECT_EQ(s.accounts[1].mappings, before.mappings);
  EXPECT_FALSE(s.accounts[1].paused);
  EXPECT_EQ(s.accounts[0], before.accounts[0]);
  load_active_account(s);
  // Loading after storing must give back the same top level. The expected value takes its accounts
  // from s because the store has just changed them.
  EXPECT_EQ(s, [&] {
    Settings expected = before;
    expected.accounts = s.accounts;
    return expected;
  }());
}

// An active id that matches no account, or none at all, makes both directions do nothing, so the
// top level is neither cleared nor written to another account.
TEST(SettingsOpsTest, ActiveAccountMatchesCaseSensitively) {
  Settings s;
  s.api_base_url = "top";
  s.accounts = {account("primary", "acc", "/a")};
  s.active_account = "Primary";
  const Settings before = s;
  load_active_account(s);
  EXPECT_EQ(s, before);
  store_active_account(s);
  EXPECT_EQ(s, before);
  s.active_account.reset();
  load_active_account(s);
  EXPECT_EQ(s.api_base_url, "top");
}

TEST(NormalizePathTest, OneSeparatorAndNoTrailingOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"/home/u/Sync//Work/", "/home/u/Sync/Work"},
      {"/home/u/Sync///", "/home/u/Sync"},
      {"relative//x/", "relative/x"},
      {"/a/./b/../c", "/a/./b/../c"},
      {"/Case/Kept", "/Case/Kept"},
      {"/back\\slash", "/back\\slash"},
      {"/bad\xff/x", "/bad\xef\xbf\xbd/x"},
  };
  // Compares the native strings because path equality goes by elements and would treat a doubled
  // separator as equal. Dot segments stay unresolved, a backslash counts as an ordinary character,
  // and the byte 0xff turns into the three-byte replacement character.
  for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in).native(), c.out) << c.in;
}

TEST(AccountSignatureTest, ActiveAccountThenEntries) {
  EXPECT_EQ(account_signature(std::nullopt), "");
  EXPECT_EQ(account_signature(PairedAccounts{}), "");
  EXPECT_EQ(account_signature(PairedAccounts{{}, "a1"}), "a1");
  EXPECT_EQ(account_signature(PairedAccounts{{{"a1", "Work"}, {"b2", "Home"}}, "a1"}),
            "a1|a1=Work|b2=Home");
}

class PairedAccountsTest : public testing::ScratchHome {
 protected:
  void SetUp() override {
    for (const char* id : {"a1", "a2", "a3", "a4"}) delete_token(id);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(PairedAccountsTest, OnlyAccountsWithAReadableTokenInListOrder) {
  Settings s;
  s.accounts = {account("a1", "https://one.test", "/1"),
                account("a2", "https://TWO.test:8443", "/2"),
                account("a3", "https://two.test/", "/3"), account("a4", "https://two.test", "/4")};
  s.active_account = "a2";
  // Stored in the reverse of the list order, so the result a1, a3 shows that the settings decide
  // the order. The active id a2 is reported even though it has no token.
  ASSERT_TRUE(store_token("a3", "t3"));
  ASSERT_TRUE(store_token("a1", "t1"));
  std::filesystem::create_directories(*token_fallback_path("a4"));  // unreadable fallback file

  PairedAccounts paired = paired_accounts(s);
  EXPECT_EQ(paired, (PairedAccounts{{{"a1", "label-a1"}, {"a3", "label-a3"}}, "a2"}));
  EXPECT_EQ(account_signature(paired), "a2|a1=label-a1|a3=label-a3");

  std::span<const AccountSettings> rest(s.accounts);
  std::vector<std::pair<std::string, bool>> found;
  // Each call moves rest past the account it found, which is what ends the loop. The span points
  // into s.accounts, so that vector must not change meanwhile. Hosts match without regard to case
  // or port, so TWO.test:8443 is found for two.test, and the flag tells whether a token could be
  // read.
  while (auto hit = find_account_by_server_url(rest, url_host("https://two.test"))) {
    found.push_back(*hit);
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, bool>>{
                       {"a2", false}, {"a3", true}, {"a4", false}}));
}

}  // namespace
}  // namespace app::settings
