// The diagnostics report on the real clipboard.
#include <gtest/gtest.h>

#include "app/commands/diagnostics.h"
#include "app/settings/token_store.h"
#include "gui_app.h"
#include "shell/clipboard.h"
#include "test_env.h"

namespace app::testing {
namespace {

// Runs the copy command on the steps' thread of a scratch application and compares its reply with
// the clipboard, using a stored token that must not show up in the report.
class DiagnosticsGuiTest : public ScratchHome {
 protected:
  void TearDown() override { settings::delete_token("primary"); }
};

TEST_F(DiagnosticsGuiTest, CopyPutsTheReplyOnTheClipboardWithoutTheToken) {
  auto s = primary_account_settings("https://cloud.example.org/");
  // A distinctive text, so that searching the report for it cannot match anything else by chance.
  const std::string token = "diag-gui-token-7f3a91c2";
  // Needed for the report to list the token as "vorhanden".
  ASSERT_TRUE(settings::store_token("primary", token));
  auto state = AppContext::create(std::move(s));
  auto gui = make_gui_app("diagnostics");
  ASSERT_TRUE(gui);

  run_steps(*gui, [&] {
    auto reply = commands::copy_diagnostics(commands::CommandContext{state, gui, "settings", ""});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->is_string());
    const std::string text = reply->get<std::string>();
    EXPECT_NE(text.find("  - Büro [aktiv]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Token:   vorhanden\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos);
    auto copied = shell::clipboard::read_text(*gui);
    ASSERT_TRUE(copied) << copied.error();
    // The clipboard must equal the reply exactly, so the token's absence from the reply holds for
    // the clipboard too.
    EXPECT_EQ(*copied, text);
  });
}

}  // namespace
}  // namespace app::testing
