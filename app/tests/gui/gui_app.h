// A scratch application for the program's GUI tests: the real shell under Xvfb, the test's
// steps on a thread of their own while the main thread runs the loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/accounts/runtimes.h"
#include "app/base/worker_pool.h"
#include "app/windows/main_windows.h"
#include "shell/app.h"

namespace app::testing {

inline std::filesystem::path gui_scratch(const std::string& name) {
  const char* tmp = std::getenv("OVRA_TEST_TMP");
  auto dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The test's handle on its application. The application comes down where the handle goes, on
// the test's thread, which runs the loop: its windows are GTK's. Jobs it started (menu actions,
// commands) may hold the application, or a copy of this handle, and still run when the loop has
// ended; the shared pool is drained first, so that no job is the last to let it go.
class GuiApp {
 public:
  GuiApp() = default;
  explicit GuiApp(std::shared_ptr<shell::Application> app) : app_(std::move(app)) {}
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;
  GuiApp(GuiApp&& other) noexcept : app_(std::move(other.app_)) {}
  GuiApp& operator=(GuiApp&& other) noexcept {
    reset();
    app_ = std::move(other.app_);
    return *this;
  }
  ~GuiApp() { reset(); }

  // Lets the application go now, as described above.
  void reset() {
    if (!app_) return;
    shared_pool().drain();
    // What else holds it (a thread of the test's own) is given the time to let go.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(app_.use_count(), 1) << "something besides the test still holds the application";
    app_.reset();
  }

  shell::Application* get() const { return app_.get(); }
  shell::Application& operator*() const { return *app_; }
  shell::Application* operator->() const { return app_.get(); }
  explicit operator bool() const { return app_ != nullptr; }
  // For the commands and helpers that take the application's handle.
  operator const std::shared_ptr<shell::Application>&() const { return app_; }

 private:
  std::shared_ptr<shell::Application> app_;
};

inline GuiApp make_gui_app(const std::string& name) {
  shell::AppOptions options;
  options.app_id = "de.quorvane.zelto-connect-desktop.test";
  options.app_name = "Zelto Connect";
  options.data_dir = gui_scratch(name) / "webview";
  options.end_process_on_exit = false;
  auto created = shell::Application::create(options);
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
  if (!created) return GuiApp();
  (*created)->on_window_event(main::hide_on_close);
  return GuiApp(std::move(*created));
}

// Runs the loop while `steps` runs on another thread; the loop ends when they return.
inline void run_steps(shell::Application& app, const std::function<void()>& steps) {
  std::thread worker([&] {
    steps();
    app.exit(0);
  });
  auto code = app.run();
  worker.join();
  ASSERT_TRUE(code.has_value()) << code.error();
}

// Polls `cond` from the steps' thread (the main thread keeps running the loop).
inline bool wait_for(const std::function<bool()>& cond,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace app::testing
