// The application loop, notifications, the tray and the clipboard.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "gui_fixture.h"
#include "shell/clipboard.h"
#include "shell/notifications.h"
#include "tray_impl.h"

namespace shell::testing {
namespace {

class DesktopTest : public GuiTest {};

std::vector<std::uint8_t> png_bytes(guint32 rgba) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(picture, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(picture);
  return out;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(DesktopTest, RunCallsSetupAndExitHooksAndReturnsTheCode) {
  std::vector<std::string> order;
  std::thread worker;
  app_->on_exit([&] { order.push_back("first hook"); });
  app_->on_exit([&] { order.push_back("second hook"); });
  app_->on_setup([&](Application& app) -> std::expected<void, std::string> {
    order.push_back("setup");
    EXPECT_TRUE(app.is_main_thread());
    worker = std::thread([&app, &order] {
      auto answer = app.call_on_main([&] {
        order.push_back("on main");
        return 41;
      });
      EXPECT_EQ(answer.value_or(0), 41);
      app.run_on_main([&app, &order] {
        order.push_back("posted");
        app.exit(3);
      });
    });
    return {};
  });
  auto code = app_->run();
  worker.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(order,
            (std::vector<std::string>{"setup", "on main", "posted", "second hook", "first hook"}));
}

TEST_F(DesktopTest, FailingSetupEndsTheRun) {
  app_->on_setup([](Application&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no tray"));
  });
  auto code = app_->run();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "no tray");
}

TEST_F(DesktopTest, NotificationReachesTheServerWithEscapedMarkup) {
  // Watch the session bus for the Notify call; the monitor says it is ready with NameLost.
  FILE* monitor = popen(
      "echo $$; exec dbus-monitor --session "
      "\"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" 2>&1",
      "r");
  ASSERT_NE(monitor, nullptr);
  std::mutex m;
  std::string seen;
  char first[64] = {};
  ASSERT_NE(fgets(first, sizeof first, monitor), nullptr);
  pid_t monitor_pid = static_cast<pid_t>(std::atoi(first));
  ASSERT_GT(monitor_pid, 0);
  std::thread reader([&] {
    char line[4096];
    while (fgets(line, sizeof line, monitor) != nullptr) {
      std::lock_guard lock(m);
      seen += line;
    }
  });
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(m);
    return seen.find("NameLost") != std::string::npos;
  }));

  int clicks = 0;
  auto shown =
      notifications::show(*app_, {"Title <i>", "<b>bold</b> & \"more\"", [&] { ++clicks; }});
  ASSERT_TRUE(shown.has_value()) << shown.error();
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(m);
    return seen.find("member=Notify") != std::string::npos &&
           seen.find("&lt;b&gt;bold") != std::string::npos;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_NE(seen.find("string \"&lt;b&gt;bold&lt;/b&gt; &amp; &quot;more&quot;\""),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("string \"Title <i>\""), std::string::npos);
    EXPECT_EQ(seen.find("<b>bold"), std::string::npos);
  }
  // The server shows it.
  EXPECT_NE(run_command("dunstctl count displayed"), "0\n");
  kill(monitor_pid, SIGTERM);
  pclose(monitor);
  reader.join();
  EXPECT_EQ(clicks, 0);
}

TEST(EscapeMarkupTest, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(notifications::escape_markup("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
  EXPECT_EQ(notifications::escape_markup("&lt;"), "&amp;lt;");
  EXPECT_EQ(notifications::escape_markup(""), "");
}

TEST_F(DesktopTest, TrayStartsWithoutAWatcherAndDeliversMenuChoices) {
  std::vector<std::string> chosen;
  TrayOptions o;
  o.id = "main-tray";
  o.tooltip = "Tray";
  o.icon_png = png_bytes(0x3355ccff);
  o.menu = {{MenuItem::Kind::kCheck, "account:a1", "Arbeit", true, true},
            {MenuItem::Kind::kSeparator, "", "", true, false},
            {MenuItem::Kind::kNormal, "quit", "Beenden", true, false}};
  o.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  auto tray = app_->create_tray(o);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(app_->tray("main-tray"), *tray);
  EXPECT_EQ(app_->tray("other"), nullptr);
  EXPECT_FALSE(app_->create_tray(o).has_value());  // id taken

  EXPECT_TRUE((*tray)->set_icon(png_bytes(0xcc3333ff)).has_value());
  EXPECT_FALSE((*tray)->set_icon({1, 2, 3}).has_value());
  EXPECT_TRUE((*tray)->set_tooltip("Tray — paused").has_value());
  EXPECT_TRUE((*tray)
                  ->set_menu({{MenuItem::Kind::kNormal, "open_settings", "Einstellungen…"},
                              {MenuItem::Kind::kNormal, "quit", "Beenden"}})
                  .has_value());
  auto* impl_tray = static_cast<TrayImpl*>(tray->get());
  GList* items = gtk_container_get_children(GTK_CONTAINER(impl_tray->menu()));
  ASSERT_EQ(g_list_length(items), 2u);
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
  g_list_free(items);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  TrayOptions bad = o;
  bad.id = "bad";
  bad.icon_png = {0x89, 'P', 'N', 'G'};
  EXPECT_FALSE(app_->create_tray(bad).has_value());
  pump_until([] { return !g_main_context_pending(nullptr); });
}

TEST_F(DesktopTest, ClipboardRoundTrip) {
  ASSERT_TRUE(clipboard::write_text(*app_, "Zelto — diagnostics\nline 2").has_value());
  auto text = clipboard::read_text(*app_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Zelto — diagnostics\nline 2");
}

}  // namespace
}  // namespace shell::testing
