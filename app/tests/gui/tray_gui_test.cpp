// The tray in the real shell: created without a tray host, following the state of the running
// account, and its menu actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings/token_store.h"
#include "app/tray/tray.h"
#include "command_fixture.h"
#include "gui_app.h"
#include "notify_monitor.h"
#include "ovra_core/log.h"

namespace app::testing {
namespace {

class TrayGuiTest : public CommandTest {
 protected:
  void TearDown() override {
    tray::set_account_switcher({});
    tray::set_folder_opener_for_testing({});
    tray::reset_for_testing();
    CommandTest::TearDown();
    settings::delete_token("work");
    settings::delete_token("home");
  }
};

TEST_F(TrayGuiTest, FollowsTheStateAndActsOnTheMenu) {
  ASSERT_TRUE(settings::store_token("work", token_));
  start_runtime();
  auto app = make_gui_app("tray");
  ASSERT_TRUE(app);
  app->manage(app_);
  tray::reset_for_testing();
  // The switches run on pool threads, side by side.
  std::mutex switched_mu;
  std::vector<std::string> switched;
  auto switched_to = [&] {
    std::lock_guard lock(switched_mu);
    return switched;
  };
  tray::set_account_switcher(
      [&](AppContext&, std::string_view id) -> std::expected<void, std::string> {
        {
          std::lock_guard lock(switched_mu);
          switched.emplace_back(id);
        }
        if (id != "work") return std::unexpected("no account " + std::string(id));
        return {};
      });
  ovra_core::log::ScopedCapture logs;
  run_steps(*app, [&] {
    ASSERT_TRUE(app->call_on_main([&] { return tray::create(*app); })
                    .value_or(std::unexpected(std::string("loop ended"))));
    ASSERT_TRUE(app->tray(tray::kTrayId));
    EXPECT_EQ(tray::last_menu_signature(), "work|work=Work");
    // Nothing shows the icon here: one line says how the window is reached instead.
    auto no_host = logs.find(tray::kNoTrayHostMessage, "ZeltoConnect::tray");
    ASSERT_EQ(no_host.size(), 1u);
    EXPECT_EQ(no_host[0].level, ovra_core::log::Level::kInfo);

    // Pause and resume act on the active engine and the picture follows.
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "pause"); }));
    EXPECT_TRUE(wait_for([&] { return tray::last_state() == tray::TrayState::kPaused; }));
    EXPECT_TRUE(engine_status().paused);
    // A pause from the tray lasts until resumed: the account's setting is not written.
    EXPECT_FALSE(app_->settings.read([](const auto& s) { return s.accounts[0].paused; }));
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "resume"); }));
    // Work under way at the resume (the first download, a poll's job) shows as syncing until a
    // later refresh, which the program makes every few seconds.
    EXPECT_TRUE(wait_for([&] {
      if (tray::last_state() == tray::TrayState::kNormal) return true;
      tray::refresh(*app);
      return tray::last_state() == tray::TrayState::kNormal;
    }));
    EXPECT_FALSE(engine_status().paused);

    // A failed switch is a warn line naming the account; "account:account:x" names x.
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "account:"); }));
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "account:account:work"); }));
    EXPECT_TRUE(wait_for([&] { return switched_to().size() == 2; }));
    EXPECT_TRUE(wait_for([&] {
      auto warn = logs.find("tray account switch failed: no account ", "ZeltoConnect::tray");
      return warn.size() == 1 && *warn[0].field("account") == "\"\"";
    }));
    // The switch that worked brings up "main".
    EXPECT_TRUE(wait_for([&] {
      auto main = app->window("main");
      return main && main->is_visible().value_or(false);
    }));

    // With a paired account, "Einstellungen…" brings up the settings window.
    shell::WindowOptions settings_window;
    settings_window.label = "settings";
    settings_window.visible = false;
    ASSERT_TRUE(app->create_window(settings_window));
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "open_settings"); }));
    EXPECT_TRUE(wait_for([&] { return app->window("settings")->is_visible().value_or(false); }));
  });
  EXPECT_THAT(switched_to(), ::testing::UnorderedElementsAre("", "work"));
}

TEST_F(TrayGuiTest, ASwitchShowsMainAndMovesTheCheckMark) {
  make_app();
  app_->settings.write([&](settings::Settings& s) {
    auto home = account();
    home.id = "home";
    home.label = "Privat";
    s.accounts.push_back(home);
  });
  ASSERT_TRUE(settings::store_token("work", token_));
  ASSERT_TRUE(settings::store_token("home", service_.issue_token()));
  auto app = make_gui_app("tray-switch");
  ASSERT_TRUE(app);
  app->manage(app_);
  tray::reset_for_testing();
  tray::set_account_switcher(
      [](AppContext& context, std::string_view id) -> std::expected<void, std::string> {
        context.settings.write([&](settings::Settings& s) { s.active_account = std::string(id); });
        return {};
      });
  run_steps(*app, [&] {
    ASSERT_TRUE(app->call_on_main([&] { return tray::create(*app); })
                    .value_or(std::unexpected(std::string("loop ended"))));
    EXPECT_EQ(tray::last_menu_signature(), "work|work=Work|home=Privat");
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "account:home"); }));
    // The menu is set again at once with the check mark on the chosen account, and "main" opens.
    EXPECT_TRUE(
        wait_for([&] { return tray::last_menu_signature() == "home|work=Work|home=Privat"; }));
    EXPECT_TRUE(wait_for([&] {
      auto main = app->window("main");
      return main && main->is_visible().value_or(false);
    }));
  });
}

TEST_F(TrayGuiTest, WithoutATokenTheSettingsEntryBringsUpMain) {
  make_app();
  auto app = make_gui_app("tray-no-token");
  ASSERT_TRUE(app);
  app->manage(app_);
  tray::reset_for_testing();
  run_steps(*app, [&] {
    ASSERT_TRUE(app->call_on_main([&] { return tray::create(*app); })
                    .value_or(std::unexpected(std::string("loop ended"))));
    for (const char* label : {"main", "settings"}) {
      shell::WindowOptions hidden;
      hidden.label = label;
      hidden.visible = false;
      ASSERT_TRUE(app->create_window(hidden));
    }
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "open_settings"); }));
    EXPECT_TRUE(wait_for([&] { return app->window("main")->is_visible().value_or(false); }));
    EXPECT_FALSE(app->window("settings")->is_visible().value_or(true));
  });
}

// "Sync-Ordner öffnen" opens the sync folder; where no program opens folders, a warn line and a
// notification name the folder instead of nothing happening.
TEST_F(TrayGuiTest, AFolderThatCannotBeOpenedIsLoggedAndNotified) {
  make_app();
  auto app = make_gui_app("tray-open-folder");
  ASSERT_TRUE(app);
  app->manage(app_);
  std::mutex mu;
  std::vector<std::string> asked;
  bool fails = true;
  tray::set_folder_opener_for_testing(
      [&](const std::filesystem::path& folder) -> std::expected<void, std::string> {
        std::lock_guard lock(mu);
        asked.push_back(folder.string());
        if (fails) return std::unexpected(std::string("no program opens folders"));
        return {};
      });
  ovra_core::log::ScopedCapture logs;
  const std::string root = sync_root().string();
  run_steps(*app, [&] {
    NotifyMonitor monitor;
    ASSERT_TRUE(monitor.ready());
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "open_folder"); }));
    auto warn = logs.find("sync folder could not be opened: no program opens folders",
                          "ZeltoConnect::tray");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, ovra_core::log::Level::kWarn);
    EXPECT_EQ(*warn[0].field("path"), "\"" + root + "\"");
    const std::string body = std::string(tray::kFolderNotOpenedText) + root;
    EXPECT_TRUE(wait_for([&] { return monitor.text().find(body) != std::string::npos; }))
        << monitor.text();

    // A folder that opens says nothing.
    {
      std::lock_guard lock(mu);
      fails = false;
    }
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "open_folder"); }));
    int warnings = 0;
    for (const auto& e : logs.events()) warnings += e.message.starts_with("sync folder");
    EXPECT_EQ(warnings, 1);
  });
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{root, root}));
}

TEST_F(TrayGuiTest, QuitEndsTheApplication) {
  auto app = make_gui_app("tray-quit");
  ASSERT_TRUE(app);
  make_app();
  app->manage(app_);
  app->on_setup([](shell::Application& a) -> std::expected<void, std::string> {
    if (auto made = tray::create(a); !made) return made;
    a.run_on_main([&a] { tray::on_menu_event(a, "quit"); });
    return {};
  });
  auto code = app->run();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace app::testing
