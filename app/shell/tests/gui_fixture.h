// A scratch application for GUI tests: its own asset table, a permission check that refuses only
// the command "forbidden", and a command table of small test commands. Tests run on the main
// thread and pump the GTK loop until what they wait for has happened.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_impl.h"
#include "shell/app.h"
#include "window_impl.h"

namespace shell::testing {

// Pumps the main loop until `done` holds; false after a generous limit (a hang guard).
inline bool pump_until(const std::function<bool()>& done, int limit_seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

inline std::filesystem::path scratch_dir(const std::string& name) {
  const char* tmp = std::getenv("OVRA_TEST_TMP");
  auto dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A loopback HTTP server on an ephemeral port, serving fixed pages.
class PageServer {
 public:
  PageServer() {
    // Short keep-alive, so that stopping does not wait for the browser's idle connections.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  void page(const std::string& path, std::string html) {
    server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html");
    });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct SeenCall {
  Call call;
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<WindowImpl> open(WindowOptions options) {
    auto w = app_->create_window(std::move(options));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    if (!w) return nullptr;
    return std::static_pointer_cast<WindowImpl>(*w);
  }
  // Waits until the window shows `url` and has finished loading it.
  bool wait_loaded(const std::shared_ptr<WindowImpl>& w, const std::string& url) {
    return pump_until([&] {
      WebKitWebView* view = w->webview();
      if (view == nullptr) return false;
      const char* uri = webkit_web_view_get_uri(view);
      return uri != nullptr && url == uri && !webkit_web_view_is_loading(view);
    });
  }
  std::vector<Call> calls(const std::string& command = "") {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (command.empty() || c.command == command) out.push_back(c);
    }
    return out;
  }
  AppImpl& impl() { return static_cast<AppImpl&>(*app_); }

  std::shared_ptr<Application> app_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  // Extra commands a test adds: name -> handler (runs on the main thread).
  std::map<std::string, std::function<void(Invocation&)>> extra_;
  std::vector<std::string> new_window_requests_;
  // Threads that answer calls later; joined at the end of the test.
  std::vector<std::thread> workers_;
};

}  // namespace shell::testing
