// The sign-in and main windows in the real shell against the fake service's web pages.
#include <gtest/gtest.h>

#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"
#include "app/windows/main_windows.h"
#include "gui_app.h"
#include "ovra_fake/fake_service.h"
#include "test_env.h"

namespace app::testing {
namespace {

// Opens the sign-in and main windows against a fake service and judges them by their address,
// their visibility and the requests the service recorded. Each test makes an application, gives it
// a context and does its work inside run_steps. Page loads finish later than the calls that start
// them, so results are polled with wait_for. The token store is cleared of the account before and
// after each test, since pairing is decided by the token put there.
class WebWindowsTest : public ScratchHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    settings::delete_token("primary");
  }
  void TearDown() override { settings::delete_token("primary"); }

  // The token is stored before the context is created. A failed store is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::shared_ptr<AppContext> context(bool paired) {
    auto s = primary_account_settings(svc_.base_url());
    if (paired) {
      EXPECT_TRUE(settings::store_token("primary", svc_.issue_token()));
    }
    return AppContext::create(std::move(s));
  }
  std::vector<ovra_fake::RecordedRequest> sign_in_requests() {
    return svc_.requests("GET", "signin");
  }

  ovra_fake::FakeService svc_;
};

TEST_F(WebWindowsTest, LoginOpensAtTheSignInPageAndASecondCallReusesIt) {
  // Declared before the application, so the override is still set while the application is taken
  // down.
  ScopedEnv web("OVRA_WEB_URL", svc_.base_url().c_str());
  auto app = make_gui_app("login-reuse");
  ASSERT_TRUE(app);
  app->manage(context(false));
  const std::string sign_in = svc_.base_url() + "signin";
  run_steps(*app, [&] {
    ASSERT_TRUE(main::open_login_window(*app, false));
    auto login = app->window("login");
    ASSERT_TRUE(login);
    EXPECT_TRUE(
        wait_for([&] { return login->url() == sign_in && sign_in_requests().size() == 1; }));
    // The second call loads the page again, hence a second request, but in the same window object.
    ASSERT_TRUE(main::open_login_window(*app, false));
    EXPECT_TRUE(wait_for([&] { return sign_in_requests().size() == 2; }));
    EXPECT_EQ(app->windows().size(), 1u);
    EXPECT_EQ(app->window("login"), login);
  });
}

TEST_F(WebWindowsTest, WithoutAnApplicationStateOrWithABadOverrideNoWindowOpens) {
  auto app = make_gui_app("login-refused");
  ASSERT_TRUE(app);
  run_steps(*app, [&] {
    auto missing = main::open_login_window(*app, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "app context missing");
    app->manage(context(false));
    // The context is in place by now, so the bad address alone can be what refuses the window.
    ScopedEnv web("OVRA_WEB_URL", "not-a-url");
    EXPECT_FALSE(main::open_login_window(*app, false));
    EXPECT_EQ(app->window("login"), nullptr);
  });
}

TEST_F(WebWindowsTest, TheClearingFlagEmptiesTheSignInCookies) {
  ScopedEnv web("OVRA_WEB_URL", svc_.base_url().c_str());
  auto app = make_gui_app("login-clear");
  ASSERT_TRUE(app);
  app->manage(context(false));
  run_steps(*app, [&] {
    ASSERT_TRUE(main::open_login_window(*app, false));
    ASSERT_TRUE(wait_for([&] { return sign_in_requests().size() == 1; }));
    // The first visit set the fake's session cookie; a reload sends it back. The request is
    // recorded before its reply stores the cookie, so a reload may come too early: reload until
    // one carries it.
    std::size_t seen = 1;
    // After each reload "seen" is the new request count, so seen - 1 is the newest request: with
    // two requests, index 1 is examined. Without a cookie seen here, its absence below would prove
    // nothing.
    EXPECT_TRUE(wait_for([&] {
      if (!main::open_login_window(*app, false)) return false;
      if (!wait_for([&] { return sign_in_requests().size() > seen; })) return false;
      seen = sign_in_requests().size();
      return sign_in_requests()[seen - 1].header("Cookie").has_value();
    }));
    ASSERT_TRUE(main::open_login_window(*app, true));
    ASSERT_TRUE(wait_for([&] { return sign_in_requests().size() > seen; }));
    // Index "seen" is the first request after the clearing call: if three came before, this is the
    // fourth.
    EXPECT_FALSE(sign_in_requests()[seen].header("Cookie").has_value());
  });
}

TEST_F(WebWindowsTest, MainReplacesLoginHidesOnCloseAndComesBackAtANewAddress) {
  ScopedEnv web("OVRA_WEB_URL", svc_.base_url().c_str());
  auto app = make_gui_app("main-window");
  ASSERT_TRUE(app);
  auto ctx = context(true);
  app->manage(ctx);
  run_steps(*app, [&] {
    ASSERT_TRUE(main::open_login_window(*app, false));
    ASSERT_TRUE(wait_for([&] { return sign_in_requests().size() == 1; }));
    main::open_main_window(*app, ctx);
    auto window = app->window("main");
    ASSERT_TRUE(window);
    // Entered through the one-time login link, which signs the page in and leads to the app.
    EXPECT_TRUE(wait_for([&] { return window->url() == svc_.base_url(); }));
    // Exactly one request: the link is used once, and reaching the app's address does not fetch it
    // again.
    EXPECT_EQ(svc_.requests("GET", "web/login/*").size(), 1u);
    EXPECT_TRUE(wait_for([&] { return app->window("login") == nullptr; }));

    // Closing hides it; it stays the same window.
    ASSERT_TRUE(window->close());
    EXPECT_TRUE(wait_for([&] { return !window->is_visible().value_or(true); }));
    EXPECT_EQ(app->window("main"), window);

    // The window is hidden at this point, so the call has to both load the new address and show
    // the window again.
    const std::string later = svc_.base_url() + "?folder=2";
    ASSERT_TRUE(app->call_on_main([&] { main::show_main_window_at(*app, later); }));
    EXPECT_TRUE(
        wait_for([&] { return window->url() == later && window->is_visible().value_or(false); }));
    // Only http(s) addresses are followed.
    ASSERT_TRUE(app->call_on_main([&] { main::show_main_window_at(*app, "file:///etc/passwd"); }));
    // The refused address leaves the page where it was, and no second window is opened for it.
    EXPECT_EQ(window->url(), later);
    EXPECT_EQ(app->windows().size(), 1u);
  });
}

}  // namespace
}  // namespace app::testing
