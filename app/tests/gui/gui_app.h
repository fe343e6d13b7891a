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

inline std::shared_ptr<shell::Application> make_gui_app(const std::string& name) {
  shell::AppOptions options;
  options.app_id = "de.quorvane.zelto-connect-desktop.test";
  options.app_name = "Zelto Connect";
  options.data_dir = gui_scratch(name) / "webview";
  options.end_process_on_exit = false;
  auto created = shell::Application::create(options);
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
  if (!created) return nullptr;
  (*created)->on_window_event(main::hide_on_close);
  // Jobs the application started (menu actions, commands) hold it and may still run when the
  // loop has ended. It must come down on this thread, since its windows are GTK's, and before
  // the next test makes its own: so the test's last handle waits for them as it goes.
  return std::shared_ptr<shell::Application>(
      created->get(), [owner = *created](shell::Application*) mutable {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (owner.use_count() > 1 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(owner.use_count(), 1) << "a job still holds the application";
        owner.reset();
      });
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
