// The tray's model: state, pictures, texts and menu, without a display.
#include "app/tray/tray.h"

#include <gtest/gtest.h>

namespace app::tray {
namespace {

ovra_sync::EngineStatus status(bool paused, bool error, bool auth_ok = true) {
  ovra_sync::EngineStatus s;
  s.paused = paused;
  if (error) s.last_error = "boom";
  s.auth_ok = auth_ok;
  return s;
}

// A status with work under way: `jobs` queued and, when `transfer`, a file being fetched.
ovra_sync::EngineStatus busy(int64_t jobs, bool transfer, bool paused = false) {
  ovra_sync::EngineStatus s = status(paused, false);
  s.pending_jobs = jobs;
  if (transfer) s.current_transfer = ovra_sync::CurrentTransfer{"Video.mp4", "down", 1, 9};
  return s;
}

TEST(TrayModelTest, StateOfAllRunningAccounts) {
  struct Case {
    const char* name;
    std::vector<ovra_sync::EngineStatus> statuses;
    TrayState state;
  };
  const Case cases[] = {
      {"none running", {}, TrayState::kNormal},
      {"one normal", {status(false, false)}, TrayState::kNormal},
      {"all paused", {status(true, false), status(true, false)}, TrayState::kPaused},
      {"one of two paused", {status(false, false), status(true, false)}, TrayState::kPaused},
      {"paused then error", {status(true, false), status(false, true)}, TrayState::kError},
      {"error then paused", {status(false, true), status(true, false)}, TrayState::kError},
      {"token refused", {status(false, false, /*auth_ok=*/false)}, TrayState::kError},
      {"paused and refused", {status(true, false, false)}, TrayState::kError},
      {"jobs queued", {busy(2, false)}, TrayState::kSyncing},
      {"a fetch and no job", {busy(0, true)}, TrayState::kSyncing},
      {"one of two busy", {status(false, false), busy(0, true)}, TrayState::kSyncing},
      {"busy and paused", {busy(0, true), status(true, false)}, TrayState::kPaused},
      {"paused while fetching", {busy(1, true, /*paused=*/true)}, TrayState::kPaused},
      {"busy and error", {busy(3, true), status(false, true)}, TrayState::kError},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_state(c.statuses), c.state) << c.name;
}

TEST(TrayModelTest, PicturesAreThirtyTwoPixelRgbaPngs) {
  for (auto state :
       {TrayState::kNormal, TrayState::kPaused, TrayState::kError, TrayState::kSyncing}) {
    auto png = picture(state);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    auto be32 = [&](size_t at) {
      return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
             (uint32_t{png[at + 2]} << 8) | png[at + 3];
    };
    EXPECT_EQ(be32(16), 32u);  // width
    EXPECT_EQ(be32(20), 32u);  // height
    EXPECT_EQ(png[24], 8);     // bits per channel
    EXPECT_EQ(png[25], 6);     // RGBA
  }
  EXPECT_NE(
      std::vector<uint8_t>(picture(TrayState::kNormal).begin(), picture(TrayState::kNormal).end()),
      std::vector<uint8_t>(picture(TrayState::kError).begin(), picture(TrayState::kError).end()));
}

TEST(TrayModelTest, TooltipTexts) {
  EXPECT_EQ(tooltip(TrayState::kNormal), "Zelto Connect");
  EXPECT_EQ(tooltip(TrayState::kPaused), "Zelto Connect \u2014 Sync pausiert");
  EXPECT_EQ(tooltip(TrayState::kError), "Zelto Connect \u2014 Sync-Fehler");
  EXPECT_EQ(tooltip(TrayState::kSyncing), "Zelto Connect \u2014 Synchronisiert\u2026");
}

// One line per entry: kind, id, text, flags.
std::vector<std::string> describe(const shell::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) {
    switch (m.kind) {
      case shell::MenuItem::Kind::kSeparator:
        out.push_back("---");
        break;
      case shell::MenuItem::Kind::kCheck:
        out.push_back("[" + std::string(m.checked ? "x" : " ") + "] " + m.id + " " + m.text);
        break;
      case shell::MenuItem::Kind::kNormal:
        out.push_back(m.id + " " + m.text + (m.enabled ? "" : " (disabled)"));
        break;
    }
  }
  return out;
}

TEST(TrayModelTest, MenuEntriesForTheAccounts) {
  const std::vector<std::string> tail = {"open_settings Einstellungen\u2026",
                                         "open_folder Sync-Ordner öffnen",
                                         "pause Sync pausieren",
                                         "resume Sync fortsetzen",
                                         "---",
                                         "quit Beenden"};
  auto with_head = [&](TrayState state, std::vector<std::string> accounts) {
    std::vector<std::string> lines = {"status " + std::string(tooltip(state)) + " (disabled)",
                                      "---"};
    lines.insert(lines.end(), accounts.begin(), accounts.end());
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  };
  // No application state, or no paired account: no account items and no separator for them.
  EXPECT_EQ(describe(build_menu(std::nullopt, TrayState::kNormal)),
            with_head(TrayState::kNormal, {}));
  EXPECT_EQ(describe(build_menu(settings::PairedAccounts{{}, "primary"}, TrayState::kPaused)),
            with_head(TrayState::kPaused, {}));
  // Two accounts, the second active; an active account without token checks nothing.
  settings::PairedAccounts two{{{"primary", "Büro"}, {"a1", "Privat"}}, "a1"};
  EXPECT_EQ(
      describe(build_menu(two, TrayState::kError)),
      with_head(TrayState::kError, {"[ ] account:primary Büro", "[x] account:a1 Privat", "---"}));
  two.active_account = "gone";
  EXPECT_EQ(
      describe(build_menu(two, TrayState::kNormal)),
      with_head(TrayState::kNormal, {"[ ] account:primary Büro", "[ ] account:a1 Privat", "---"}));
}

TEST(TrayModelTest, MenuSignatureFollowsAccountsNotState) {
  settings::PairedAccounts p{{{"primary", "Büro"}, {"a1", "Privat"}}, "primary"};
  EXPECT_EQ(settings::account_signature(p), "primary|primary=Büro|a1=Privat");
  EXPECT_EQ(settings::account_signature(std::nullopt), "");
  EXPECT_EQ(settings::account_signature(settings::PairedAccounts{{}, "primary"}), "primary");
}

}  // namespace
}  // namespace app::tray
