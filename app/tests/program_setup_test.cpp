// The set-up step's choice of the first window, without a display.
#include <gtest/gtest.h>

#include "app/main_windows.h"
#include "app/program.h"
#include "app/token_presence.h"
#include "app/token_store.h"
#include "test_env.h"

namespace app::main {
namespace {

// Checks which window first_window() picks for a context made from settings and stored tokens: the
// main one when any account has a token, else the login one. Tokens are kept apart from the
// settings object, so they are deleted before each case and after the test; an id new to the table
// must join both lists.
class FirstWindowTest : public testing::ScratchHome {
 protected:
  void TearDown() override {
    for (const char* id : {"primary", "a1", "b2"}) settings::delete_token(id);
  }
};

TEST_F(FirstWindowTest, MainWhenAnyAccountIsPairedElseLogin) {
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    std::optional<std::string> active;
    std::vector<std::string> paired;
    std::string_view window;
  };
  const Case cases[] = {
      {"fresh install", {"primary"}, "primary", {}, kLoginWindow},
      {"the active one paired", {"primary"}, "primary", {"primary"}, kMainWindow},
      {"only a non-active one paired", {"a1", "b2"}, "a1", {"b2"}, kMainWindow},
      {"no account at all", {}, std::nullopt, {}, kLoginWindow},
  };
  for (const auto& c : cases) {
    for (const char* id : {"primary", "a1", "b2"}) settings::delete_token(id);
    auto s = settings::Settings::defaults();
    for (const auto& id : c.accounts) {
      settings::AccountSettings a;
      a.id = id;
      a.label = id;
      a.api_base_url = "http://127.0.0.1:1/";
      s.accounts.push_back(a);
    }
    s.active_account = c.active;
    // Tokens are stored before the context exists. In the third case only b2 gets one while a1 is
    // active, and the main window is still expected.
    for (const auto& id : c.paired) ASSERT_TRUE(settings::store_token(id, "t-" + id));
    auto context = AppContext::create(std::move(s));
    EXPECT_EQ(first_window(*context), c.window) << c.name;
  }
}

}  // namespace
}  // namespace app::main
