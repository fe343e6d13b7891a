// The bridge commands that act on windows, notifications and the clipboard, called through the
// dispatcher the way the web windows call them, in the real shell against the fake service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/base/worker_pool.h"
#include "app/bridge/bridge.h"
#include "app/bridge/invoke_handler.h"
#include "app/settings/token_store.h"
#include "app/tray/windows_notify.h"
#include "app/windows/main_windows.h"
#include "gui_app.h"
#include "notify_monitor.h"
#include "ovra_fake/fake_service.h"
#include "shell/clipboard.h"
#include "test_env.h"

namespace app::testing {
namespace {

using Json = nlohmann::ordered_json;

// Runs a shell command and returns what it wrote to standard output, or an empty string when popen
// fails. The trailing newline stays in the result, so callers compare with text such as "0\n".
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// Each test hands its steps to run_in_app, which runs them on a second thread while the test's own
// thread keeps the window loop going. The steps can therefore block: call() sends a command
// through main::dispatch with pool_ and waits for the answer, and wait_for polls until a window or
// the notification monitor shows the result. All tests use the token entry "primary", so it is
// cleared both before and after each one.
class BridgeGuiTest : public ScratchHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    settings::delete_token("primary");
  }
  void TearDown() override {
    pool_.shutdown();
    settings::delete_token("primary");
  }

  using Steps = std::function<void(const std::shared_ptr<shell::Application>& app,
                                   const std::shared_ptr<AppContext>& ctx)>;

  // Runs `steps` in a fresh application `name` that manages a paired account, with the web app
  // at the fake service.
  void run_in_app(const std::string& name, const Steps& steps) {
    // Stays set until this function returns, so it covers creating the application as well as all
    // the steps.
    ScopedEnv web("OVRA_WEB_URL", svc_.base_url().c_str());
    auto app = make_gui_app(name);
    ASSERT_TRUE(app);
    auto s = primary_account_settings(svc_.base_url());
    // Stored under the id "primary", the same entry that SetUp and TearDown delete.
    EXPECT_TRUE(settings::store_token("primary", svc_.issue_token()));
    auto ctx = AppContext::create(std::move(s));
    app->manage(ctx);
    // The lambda captures locals by reference; that holds because run_steps joins its thread
    // before it returns.
    run_steps(*app, [&] { steps(app, ctx); });
    // The commands' jobs hold the application; they end before it goes.
    pool_.drain();
  }

  // Calls `command` as the page of window `label` would, and waits for the answer.
  commands::CommandResult call(const std::shared_ptr<shell::Application>& app,
                               const std::shared_ptr<AppContext>& ctx, const std::string& label,
                               const std::string& command, const Json& args) {
    // A promise can only be moved. Sharing it lets the resolver's lambda be copied and keeps the
    // promise alive for as long as a copy of that lambda exists.
    auto answer = std::make_shared<std::promise<commands::CommandResult>>();
    auto future = answer->get_future();
    shell::Call c;
    c.command = command;
    c.args_json = args.dump();
    c.window_label = label;
    // Whatever the label, the call carries the fake service's address as its page, so the tests
    // vary only the window it comes from.
    c.url = svc_.base_url();
    shell::Invocation invocation{std::move(c),
                                 shell::Resolver(command, [answer](bool ok, std::string payload) {
                                   if (ok) {
                                     // A successful payload is JSON text. The promise takes one
                                     // answer only; a second set_value would throw.
                                     answer->set_value(Json::parse(payload));
                                   } else {
                                     // An error payload is plain text, such as "relative URL
                                     // without a base", so it is passed on without parsing.
                                     answer->set_value(std::unexpected(std::move(payload)));
                                   }
                                 })};
    main::Dispatcher d{ctx, app, &pool_};
    EXPECT_TRUE(main::dispatch(d, invocation));
    // Blocks the steps' thread until the resolver has run; the loop on the other thread goes on
    // meanwhile.
    return future.get();
  }

  // The windows "main" (entered through the one-time login link) and "login" side by side.
  std::shared_ptr<shell::Window> open_both(shell::Application& app,
                                           const std::shared_ptr<AppContext>& ctx) {
    main::open_main_window(app, ctx);
    auto main_window = app.window("main");
    EXPECT_TRUE(main_window);
    if (!main_window) return nullptr;
    // Waits for the login link to end at the base address, so that later comparisons of the
    // address start from a settled page.
    EXPECT_TRUE(wait_for([&] { return main_window->url() == svc_.base_url(); }));
    EXPECT_TRUE(main::open_login_window(app, false));
    EXPECT_TRUE(app.window("login"));
    return main_window;
  }

  ovra_fake::FakeService svc_;
  // Declared after the service and so destroyed before it.
  WorkerPool pool_{WorkerPool::Options{.warm_threads = 1, .max_threads = 4}};
};

// Most calls come from "login" while the address checked is that of "main", which shows that the
// command moves "main" and not its caller.
TEST_F(BridgeGuiTest, LoginNavigatesMainOnlyToWebAddressesAndTheBadgeChangesNothing) {
  run_in_app("bridge-navigate", [&](const auto& app, const auto& ctx) {
    auto main_window = open_both(*app, ctx);
    ASSERT_TRUE(main_window);

    // Differs from the base address by its query, so the move can be observed. It is also the
    // address "main" must keep through every refusal below.
    const std::string target = svc_.base_url() + "?folder=7";
    auto moved = call(app, ctx, "login", "bridge_navigate_to", {{"url", target}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, nullptr);
    EXPECT_TRUE(wait_for([&] { return main_window->url() == target; }));
    EXPECT_NE(app->window("login"), nullptr);  // the caller's own window stays where it is

    struct Case {
      std::string url;
      std::string error;
    };
    // The error names the scheme in lower case, however it was written: "JavaScript:alert(1)" is
    // reported as 'javascript'.
    const Case refused[] = {
        {"javascript:alert(document.cookie)", "refusing to navigate to 'javascript' URL"},
        {"JavaScript:alert(1)", "refusing to navigate to 'javascript' URL"},
        {"file:///etc/passwd", "refusing to navigate to 'file' URL"},
        {"ovra://localhost/index.html", "refusing to navigate to 'ovra' URL"},
        {"data:text/html,<script>alert(1)</script>", "refusing to navigate to 'data' URL"},
        {"about:blank", "refusing to navigate to 'about' URL"},
        {"mailto:a@b.example", "refusing to navigate to 'mailto' URL"},
    };
    for (const Case& c : refused) {
      auto r = call(app, ctx, "login", "bridge_navigate_to", {{"url", c.url}});
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(main_window->url(), target) << c.url;
    }
    // No scheme: the parser's error, and nothing moves.
    auto relative = call(app, ctx, "main", "bridge_navigate_to", {{"url", "example"}});
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error(), "relative URL without a base");
    EXPECT_EQ(main_window->url(), target);

    // This desktop shows no badge: accepted, and the window is left alone.
    for (int64_t count : {5, 0, -3}) {
      auto badge = call(app, ctx, "login", "bridge_set_badge", {{"count", count}});
      ASSERT_TRUE(badge.has_value()) << badge.error();
      EXPECT_EQ(*badge, nullptr);
    }
    EXPECT_EQ(main_window->url(), target);
    EXPECT_EQ(main_window->is_visible().value_or(false), true);
  });
}

TEST_F(BridgeGuiTest, NotificationsReachTheServerEscapedAndAClickFollowsOnlyWebAddresses) {
  run_in_app("bridge-notify", [&](const auto& app, const auto& ctx) {
    NotifyMonitor monitor;
    ASSERT_TRUE(monitor.ready());
    // The javascript address does not stop the notification: the reply is true. Addresses are
    // tested separately below, at the click.
    auto shown = call(app, ctx, "main", "bridge_show_notification",
                      {{"title", "<b>Neu</b> & mehr"},
                       {"body", "<a href=\"https://evil.example/\">hier</a>"},
                       {"url", "javascript:alert(1)"}});
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ(*shown, true);
    // The escaped closing tag is the end of the body, so once it has arrived the title and body
    // can be checked in one copy of the text.
    ASSERT_TRUE(wait_for([&] { return monitor.text().find("&lt;/a&gt;") != std::string::npos; }));
    const std::string seen = monitor.text();
    // Each special character is escaped exactly once: "<b>" becomes "&lt;b&gt;" and the lone "&"
    // becomes "&amp;", while the ampersands made by escaping are not escaped again.
    EXPECT_NE(seen.find("string \"&lt;b&gt;Neu&lt;/b&gt; &amp; mehr\""), std::string::npos) << seen;
    EXPECT_NE(
        seen.find("string \"&lt;a href=&quot;https://evil.example/&quot;&gt;hier&lt;/a&gt;\""),
        std::string::npos)
        << seen;
    // The raw forms must be missing as well, which rules out an unescaped copy next to the escaped
    // one.
    EXPECT_EQ(seen.find("<a href"), std::string::npos);
    EXPECT_EQ(seen.find("<b>"), std::string::npos);
    // The server took it and shows it.
    EXPECT_TRUE(wait_for([] { return run_command("dunstctl count displayed") != "0\n"; }));

    // A click shows "main"; it moves only to an http(s) address.
    ASSERT_TRUE(app->call_on_main([&] { windows_notify::init(*app); }));
    auto main_window = open_both(*app, ctx);
    ASSERT_TRUE(main_window);
    const std::string start = main_window->url();
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "mailto:a@b.example",
                            "/relative", "ovra://localhost/index.html"}) {
      // Calls the click handler directly, in place of a real click on a displayed notification.
      bridge::on_toast_activated(std::string(url));
      ASSERT_TRUE(app->call_on_main([] {}));  // the posted click has run
      EXPECT_EQ(main_window->url(), start) << url;
    }
    // A click that carries no address leaves "main" on its page too.
    bridge::on_toast_activated(std::nullopt);
    ASSERT_TRUE(app->call_on_main([] {}));
    EXPECT_EQ(main_window->url(), start);
    const std::string there = svc_.base_url() + "?from=notification";
    bridge::on_toast_activated(there);
    EXPECT_TRUE(wait_for([&] { return main_window->url() == there; }));
  });
}

TEST_F(BridgeGuiTest, ShareCopiesToTheClipboardAndConfirmsWithANotification) {
  run_in_app("bridge-share", [&](const auto& app, const auto& ctx) {
    NotifyMonitor monitor;
    ASSERT_TRUE(monitor.ready());
    // Without a web window, and with the login window as the anchor: the clipboard either way.
    auto both =
        call(app, ctx, "main", "bridge_share",
             {{"url", " https://app.example/f/1 "}, {"text", "Schau mal"}, {"title", nullptr}});
    ASSERT_TRUE(both.has_value()) << both.error();
    EXPECT_EQ(both->dump(), R"({"success":true,"method":"clipboard"})");
    // The text comes first, then a newline, then the address with its surrounding blanks kept. The
    // null title adds nothing.
    EXPECT_EQ(shell::clipboard::read_text(*app).value_or(""),
              "Schau mal\n https://app.example/f/1 ");
    // The command's answer does not wait for the monitor to see the notification, hence the
    // polling.
    EXPECT_TRUE(wait_for([&] {
      auto t = monitor.text();
      return t.find("string \"Zelto Connect\"") != std::string::npos &&
             t.find("string \"Link in die Zwischenablage kopiert\"") != std::string::npos;
    })) << monitor.text();

    ASSERT_TRUE(main::open_login_window(*app, false));
    auto text_only = call(app, ctx, "login", "bridge_share",
                          {{"url", "  "}, {"text", "Nur <Text>"}, {"title", ""}});
    // An address of blanks only counts as none: the clipboard gets the text alone, and the
    // confirmation below no longer speaks of a link.
    ASSERT_TRUE(text_only.has_value()) << text_only.error();
    EXPECT_EQ(text_only->dump(), R"({"success":true,"method":"clipboard"})");
    // The angle brackets arrive unchanged; the clipboard holds plain text, unlike the escaped
    // notifications.
    EXPECT_EQ(shell::clipboard::read_text(*app).value_or(""), "Nur <Text>");
    EXPECT_TRUE(wait_for([&] {
      return monitor.text().find("string \"In die Zwischenablage kopiert\"") != std::string::npos;
    }));

    // Nothing to share leaves the clipboard alone.
    auto none = call(app, ctx, "main", "bridge_share", {{"url", nullptr}, {"text", ""}});
    // Having nothing to share is a normal answer with success false, not a command error, so
    // has_value() is still true.
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->dump(), R"({"success":false,"error":"No content"})");
    EXPECT_EQ(shell::clipboard::read_text(*app).value_or(""), "Nur <Text>");
  });
}

}  // namespace
}  // namespace app::testing
