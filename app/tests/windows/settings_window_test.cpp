// The settings window in the real shell: it shows the embedded web UI from the local origin, and
// the UI's first poll (get_settings, get_status, get_activity_log) passes the permission check and
// reaches the command dispatcher, whose replies the page then draws.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/bridge/invoke_handler.h"
#include "app/permissions/generated_context.h"
#include "app/settings/settings.h"
#include "gui/gui_app.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  const char* tmp = std::getenv("OVRA_TEST_TMP");
  fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Pixels close to the brand colour (#5158dd): the sign-in button and the icon of the welcome card.
int brand_pixels(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixbuf == nullptr) {
    g_clear_error(&error);
    return -1;
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  int count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      if (std::abs(p[0] - 0x51) < 24 && std::abs(p[1] - 0x58) < 24 && std::abs(p[2] - 0xdd) < 24) {
        ++count;
      }
    }
  }
  g_object_unref(pixbuf);
  return count;
}

TEST(SettingsWindowTest, ShowsTheEmbeddedUiAndItsFirstPollReachesTheDispatcher) {
  auto ctx = main::build_context(shell::embedded_assets());
  // The build embedded the UI itself, not the placeholder page.
  const shell::Asset* index = ctx.assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string page = shell::asset_body(*index);
  ASSERT_NE(page.find("/assets/index-"), std::string::npos) << page;

  shell::AppOptions options;
  options.app_id = ctx.config.identifier;
  options.app_name = ctx.config.product_name;
  options.data_dir = scratch("settings-window") / "webview";
  options.assets = &ctx.assets;
  options.end_process_on_exit = false;
  auto created = shell::Application::create(options);
  ASSERT_TRUE(created.has_value()) << created.error();
  // Its command jobs hold it; it comes down here after them.
  GuiApp app(std::move(*created));

  // No account: the program's own settings with nothing paired.
  app->manage(AppContext::create(settings::Settings::defaults()));
  app->on_permission_check(main::permission_check);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<shell::Call> seen;
  app->on_command([&](shell::Invocation& invocation) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(invocation.call);
    }
    changed.notify_all();
    return main::invoke_handler(*app, invocation);
  });
  app->on_setup([&](shell::Application& a) -> std::expected<void, std::string> {
    if (auto made = main::create_declared_windows(a, ctx); !made) return made;
    // The tray would show it; here the test does.
    auto window = a.window("settings");
    if (window == nullptr) return std::unexpected(std::string("no settings window"));
    return window->show();
  });

  const std::set<std::string> first_poll = {"get_settings", "get_status", "get_activity_log"};
  std::string failure;
  std::thread checker([&] {
    auto fail = [&](std::string why) {
      failure = std::move(why);
      app->exit(1);
    };
    {
      std::unique_lock lock(mutex);
      const bool polled = changed.wait_for(lock, std::chrono::seconds(90), [&] {
        std::set<std::string> names;
        for (const auto& c : seen) names.insert(c.command);
        return std::includes(names.begin(), names.end(), first_poll.begin(), first_poll.end());
      });
      if (!polled) return fail("the first poll did not reach the dispatcher");
    }
    // The page draws the dispatcher's answers: with nothing paired, the welcome card.
    const char* artefacts = std::getenv("OVRA_UI_ARTIFACTS");
    fs::path shot = fs::path(artefacts != nullptr ? artefacts : scratch("settings-window-shot")) /
                    "settings-window-shell.png";
    fs::create_directories(shot.parent_path());
    for (int attempt = 0; attempt < 300; ++attempt) {
      auto window = app->window("settings");
      if (window == nullptr) return fail("the settings window is gone");
      if (window->save_snapshot(shot) && brand_pixels(shot) > 2000) {
        app->exit(0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail("the welcome card never appeared");
  });

  auto code = app->run();
  checker.join();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0) << failure;

  std::lock_guard lock(mutex);
  for (const auto& call : seen) {
    EXPECT_EQ(call.window_label, "settings") << call.command;
    EXPECT_EQ(call.url, "ovra://localhost/index.html") << call.command;
  }
}

}  // namespace
}  // namespace app::testing
