// The windows the account commands bring up, in the real shell against the fake service's pages:
// the web app after a pairing, the web app or the sign-in page after a removal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/base/tasks.h"
#include "app/commands/accounts.h"
#include "app/commands/pairing.h"
#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"
#include "app/windows/main_windows.h"
#include "gui_app.h"
#include "ovra_fake/fake_service.h"
#include "test_env.h"

namespace app::testing {
namespace {

class AccountWindowsTest : public ScratchHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    for (const char* id : {"primary", "other"}) settings::delete_token(id);
    settings::forget_token_presence();
    commands::PairingOptions o;
    o.runtime.mirror_files = true;
    o.connect_sync_root = false;
    commands::set_pairing_options(std::move(o));
  }

  void TearDown() override {
    if (ctx_) main::stop_all_runtimes(*ctx_);
    tasks::stop_all();
    commands::set_pairing_options({});
    for (const char* id : {"primary", "other"}) settings::delete_token(id);
    settings::forget_token_presence();
  }

  settings::AccountSettings account(std::string id) const {
    settings::AccountSettings a;
    a.id = id;
    a.label = id;
    a.api_base_url = svc_.base_url();
    a.sync_root = root() / "home" / id;
    a.mappings = {settings::SyncMapping::default_for(a.sync_root)};
    return a;
  }

  // "primary" (active) and "other" on the fake service; `paired` of them hold a token.
  void make_context(const std::vector<std::string>& paired) {
    auto s = settings::Settings::defaults();
    s.accounts = {account("primary"), account("other")};
    s.active_account = "primary";
    settings::load_active_account(s);
    for (const auto& id : paired) ASSERT_TRUE(settings::store_token(id, svc_.issue_token()));
    ctx_ = AppContext::create(std::move(s));
  }

  // Runs `steps` in a fresh application `name` that manages both accounts (`paired` of them with a
  // token), with the web app at the fake service.
  void run_in_app(
      const std::string& name, const std::vector<std::string>& paired,
      const std::function<void(const std::shared_ptr<shell::Application>& app)>& steps) {
    ScopedEnv web("OVRA_WEB_URL", svc_.base_url().c_str());
    auto app = make_gui_app(name);
    ASSERT_TRUE(app);
    make_context(paired);
    app->manage(ctx_);
    run_steps(*app, [&] { steps(app); });
  }

  commands::CommandContext command_context(const std::shared_ptr<shell::Application>& app) {
    return {ctx_, app, std::string(main::kSettingsWindow), "ovra://localhost/index.html"};
  }

  std::vector<ovra_fake::RecordedRequest> web_logins() {
    return svc_.requests("GET", "web/login/*");
  }

  // Opens "main" through its one-time login and waits until the web app shows.
  std::shared_ptr<shell::Window> open_web_app(shell::Application& app) {
    main::open_main_window(app, ctx_);
    auto window = app.window(main::kMainWindow);
    EXPECT_TRUE(window);
    if (!window) return nullptr;
    EXPECT_TRUE(wait_for([&] { return window->url() == svc_.base_url(); }));
    // The address changes when the login's redirect arrives; the session cookie is stored for
    // certain only once the web app's page is asked for with it. A removal cleared before that
    // could see the cookie stored after the clearing.
    EXPECT_TRUE(wait_for([&] {
      for (const auto& r : svc_.requests("GET", "")) {
        if (r.path == "/" && r.header("Cookie")) return true;
      }
      return false;
    }));
    return window;
  }

  ovra_fake::FakeService svc_;
  std::shared_ptr<AppContext> ctx_;
};

TEST_F(AccountWindowsTest, APairingReplacesTheSignInWindowByTheWebApp) {
  run_in_app("pairing-windows", {}, [&](const auto& app) {
    ASSERT_TRUE(main::open_login_window(*app, true));
    ASSERT_TRUE(wait_for([&] { return app->window(main::kLoginWindow) != nullptr; }));
    const std::string token = svc_.issue_token();
    auto result = commands::finish_pairing(app.get(), ctx_,
                                           commands::PairingInput{.api_base_url = svc_.base_url(),
                                                                  .token = token,
                                                                  .device_id = "DEV1",
                                                                  .scopes = {},
                                                                  .label = std::nullopt,
                                                                  .new_account = false});
    ASSERT_TRUE(result) << result.error();
    // The web app opens signed in with the new token's one-time login; the sign-in page goes.
    EXPECT_TRUE(wait_for([&] {
      auto main_window = app->window(main::kMainWindow);
      return main_window && main_window->url() == svc_.base_url() &&
             main_window->is_visible().value_or(false);
    }));
    EXPECT_TRUE(wait_for([&] { return app->window(main::kLoginWindow) == nullptr; }));
    EXPECT_EQ(web_logins().size(), 1u);
  });
}

TEST_F(AccountWindowsTest, RemovingTheLastPairedAccountSwapsTheWebAppForTheSignInPage) {
  run_in_app("remove-last-paired", {"primary"}, [&](const auto& app) {
    auto window = open_web_app(*app);
    ASSERT_TRUE(window);
    auto reply = commands::remove_account(command_context(app), "primary");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, nullptr);
    // "main" hides (its close request) and the sign-in page opens.
    EXPECT_TRUE(wait_for([&] { return !window->is_visible().value_or(true); }));
    const std::string sign_in = svc_.base_url() + "signin";
    EXPECT_TRUE(wait_for([&] {
      auto login = app->window(main::kLoginWindow);
      return login && login->url() == sign_in;
    }));
    EXPECT_TRUE(wait_for([&] { return svc_.requests("GET", "signin").size() == 1; }));
  });
}

TEST_F(AccountWindowsTest, RemovingAnAccountWhileAnotherHasATokenShowsTheWebAppAfresh) {
  run_in_app("remove-other", {"primary"}, [&](const auto& app) {
    auto window = open_web_app(*app);
    ASSERT_TRUE(window);
    ASSERT_EQ(web_logins().size(), 1u);
    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(wait_for([&] { return !window->is_visible().value_or(true); }));

    auto reply = commands::remove_account(command_context(app), "other");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(wait_for([&] { return window->is_visible().value_or(false); }));
    // Shown again through a fresh one-time login, which finds no cookie left from before.
    EXPECT_TRUE(wait_for([&] { return web_logins().size() == 2; }));
    EXPECT_FALSE(web_logins()[1].header("Cookie").has_value());
    EXPECT_EQ(app->window(main::kLoginWindow), nullptr);
  });
}

TEST_F(AccountWindowsTest, WithoutAWebAppWindowRemovalOpensNone) {
  run_in_app("remove-no-window", {}, [&](const auto& app) {
    auto reply = commands::remove_account(command_context(app), "primary");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(app->windows().empty());
    // Adding an account opens the sign-in page and answers true.
    auto added = commands::add_account_login(command_context(app));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, true);
    EXPECT_TRUE(wait_for([&] { return app->window(main::kLoginWindow) != nullptr; }));
  });
}

}  // namespace
}  // namespace app::testing
