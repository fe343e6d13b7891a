// A new user's first run, in the real shell against the fake service with its demo data: the
// program opens the sign-in window at the service's page, signing in there provisions an account
// through the page's bridge, "main" replaces "login", the demo files appear in the sync folder as
// placeholders and one hydrates when read; the settings window stays hidden until the tray's
// entry shows it, closing "main" hides it, and quitting through the tray leaves no mount, no
// runtime and no task behind.
//
// It runs the program's own assembly (`main::assemble`) in a process of its own, since the exit
// path stops process-wide loops that other tests would still need.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/program/program.h"
#include "app/settings/settings.h"
#include "app/tray/tray.h"
#include "app/windows/main_windows.h"
#include "gui_app.h"
#include "ovra_fake/fake_service.h"
#include "shell/assets.h"
#include "test_env.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

fs::path artefact_dir() {
  const char* dir = std::getenv("OVRA_APP_ARTIFACTS");
  fs::path out = dir != nullptr ? fs::path(dir) : gui_scratch("first-run-artefacts");
  fs::create_directories(out);
  return out;
}

// Pixels that differ from the picture's first pixel: a blank page has next to none.
int drawn_pixels(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixbuf == nullptr) {
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int drawn = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] != pixels[0] || p[1] != pixels[1] || p[2] != pixels[2]) ++drawn;
    }
  }
  g_object_unref(pixbuf);
  return drawn;
}

// Saves a screenshot of `label` once the window shows something and its page has settled (two
// pictures half a second apart draw as much).
bool screenshot(shell::Application& app, const std::string& label, int min_drawn) {
  const fs::path shot = artefact_dir() / ("first-run-" + label + ".png");
  int previous = -1;
  return wait_for([&] {
    auto window = app.window(label);
    if (window == nullptr || !window->save_snapshot(shot)) return false;
    const int drawn = drawn_pixels(shot);
    const bool settled = drawn >= min_drawn && drawn == previous;
    previous = drawn;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return settled;
  });
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// /proc/mounts writes blanks and other separators in octal ("\040").
std::string unescape_mount_point(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool mounted(const fs::path& where) {
  std::ifstream mounts("/proc/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (unescape_mount_point(point) == where.string()) return true;
  }
  return false;
}

class FirstRunTest : public ScratchHome {
 protected:
  void SetUp() override {
    svc_.seed_demo();
    ASSERT_TRUE(svc_.start());
  }

  ovra_fake::FakeService svc_;
};

TEST_F(FirstRunTest, SigningInOnTheServicePageSyncsTheDemoFilesAndQuittingLeavesNothing) {
  ScopedEnv api("OVRA_API_URL", svc_.base_url().c_str());
  ScopedEnv web("OVRA_WEB_URL", svc_.base_url().c_str());

  auto context = AppContext::create(settings::load());
  static const main::GeneratedContext generated = main::build_context(shell::embedded_assets());
  shell::AppOptions options;
  options.app_id = generated.config.identifier + ".first-run-test";
  options.app_name = generated.config.product_name;
  options.data_dir = gui_scratch("first-run") / "webview";
  options.assets = &generated.assets;
  options.end_process_on_exit = false;
  auto created = shell::Application::create(options);
  ASSERT_TRUE(created.has_value()) << (created ? "" : created.error());
  GuiApp app(std::move(*created));
  main::assemble(*app, context, generated);

  const std::string sign_in = svc_.base_url() + "signin";
  fs::path sync_root;
  std::atomic<bool> steps_done = false;
  std::thread steps([&] {
    // Whatever happens, the program ends the way a user quits it.
    struct Quit {
      shell::Application& app;
      std::atomic<bool>& done;
      ~Quit() {
        done = true;
        (void)app.call_on_main([this] { tray::on_menu_event(app, "quit"); });
      }
    } quit{*app, steps_done};

    // With no account the sign-in window opens at the service's page.
    ASSERT_TRUE(wait_for([&] {
      auto login = app->window("login");
      return login != nullptr && login->url() == sign_in && !svc_.requests("GET", "signin").empty();
    }));
    EXPECT_EQ(app->window("main"), nullptr);
    EXPECT_TRUE(screenshot(*app, "login", 500));

    // The user signs in: the page submits its own form, the service's app page then provisions
    // the device through the bridge.
    ASSERT_TRUE(app->window("login")->navigate(sign_in + "?autosubmit=1"));
    ASSERT_TRUE(wait_for(
        [&] {
          return context->settings.read([](const settings::Settings& s) {
            return !s.accounts.empty() && s.active_account.has_value();
          });
        },
        std::chrono::seconds(90)))
        << "no account was provisioned";
    EXPECT_EQ(svc_.requests("POST", "api/v2/devices/sync-token").size(), 1u);
    ASSERT_TRUE(wait_for([&] {
      auto main_window = app->window("main");
      return main_window != nullptr && app->window("login") == nullptr &&
             main_window->is_visible().value_or(false);
    })) << "\"main\" did not replace \"login\"";
    EXPECT_TRUE(screenshot(*app, "main", 500));

    // The runtime syncs: the demo files appear as placeholders and read as the server's bytes.
    sync_root = context->settings.read([](const settings::Settings& s) { return s.sync_root; });
    ASSERT_FALSE(sync_root.empty());
    const fs::path welcome = sync_root / "Dokumente" / "Willkommen.txt";
    const fs::path photo = sync_root / "Fotos" / "Strand.jpg";
    ASSERT_TRUE(wait_for([&] { return fs::exists(welcome) && fs::exists(photo); },
                         std::chrono::seconds(90)))
        << "the demo files did not appear in " << sync_root;
    EXPECT_TRUE(mounted(sync_root));
    EXPECT_EQ(fs::file_size(photo), 3u * 1024 * 1024 + 17);
    EXPECT_EQ(read_whole(welcome), "Hallo! Diese Dateien kommen vom Testdienst.\n");
    EXPECT_EQ(read_whole(photo).size(), 3u * 1024 * 1024 + 17);
    // On demand: the two files read are the only ones downloaded.
    std::set<std::string> downloaded;
    for (const auto& r : svc_.requests("GET", "api/v2/files/items/*/download")) {
      downloaded.insert(r.path);
    }
    EXPECT_EQ(downloaded.size(), 2u);

    // The settings window exists from the start, hidden until the tray's entry shows it.
    auto settings_window = app->window("settings");
    ASSERT_NE(settings_window, nullptr);
    EXPECT_FALSE(settings_window->is_visible().value_or(true));
    ASSERT_TRUE(app->call_on_main([&] { tray::on_menu_event(*app, "open_settings"); }));
    EXPECT_TRUE(wait_for([&] { return settings_window->is_visible().value_or(false); }));
    EXPECT_TRUE(screenshot(*app, "settings", 2000));

    // Closing "main" only hides it.
    auto main_window = app->window("main");
    ASSERT_TRUE(main_window->close());
    EXPECT_TRUE(wait_for([&] { return !main_window->is_visible().value_or(true); }));
    EXPECT_EQ(app->window("main"), main_window);
  });

  auto code = app->run();
  steps.join();
  ASSERT_TRUE(steps_done);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0);

  // The exit path stopped everything it started.
  EXPECT_TRUE(context->runtimes.read([](const auto& r) { return r.empty(); }));
  EXPECT_EQ(tasks::running(), 0u);
  if (!sync_root.empty()) {
    EXPECT_FALSE(mounted(sync_root)) << sync_root << " is still mounted";
  }
}

}  // namespace
}  // namespace app::testing
