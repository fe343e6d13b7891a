// The GTK implementation of Application and Window (private to the shell).
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gobject_ptr.h"
#include "shell/app.h"

namespace shell {

class WindowImpl;
class TrayImpl;

class AppImpl final : public Application {
 public:
  explicit AppImpl(AppOptions options);
  ~AppImpl() override;

  void on_setup(SetupHook hook) override { setup_ = std::move(hook); }
  void on_command(CommandHandler handler) override { command_ = std::move(handler); }
  void on_permission_check(PermissionCheck check) override { permission_ = std::move(check); }
  void on_window_event(WindowEventHandler handler) override { window_event_ = std::move(handler); }
  void on_new_window_request(std::function<void(std::string_view)> hook) override {
    new_window_ = std::move(hook);
  }
  void on_exit(std::function<void()> hook) override { exit_hooks_.push_back(std::move(hook)); }

  std::expected<int, std::string> run() override;
  void exit(int code) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void run_on_main(std::function<void()> fn) override;

  std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options) override;
  std::shared_ptr<Tray> tray(std::string_view id) const override;
  const AppOptions& options() const override { return options_; }

  // --- used by windows (main thread) ---
  const AssetTable& assets() const { return *assets_; }
  WebKitWebContext* web_context(const std::optional<std::vector<std::uint8_t>>& store_id);
  void window_destroyed(const std::string& label);
  void handle_window_event(Window& window, WindowEvent& event);
  void handle_new_window_request(const std::string& url);
  // Runs the permission check and the handler for an admitted call.
  void dispatch(Invocation invocation, const std::string& document_url);

  // Test support: refused bridge calls, counted (main thread writes, any thread reads).
  std::atomic<int> refused_calls{0};

 private:
  WebKitWebContext* make_context(const std::string& dir_name);
  // Main thread, once the loop has ended: drops every posted job not yet run and every later
  // one, so that a thread waiting in call_on_main gets its error instead of waiting for ever.
  void close_main_jobs();

  // The jobs posted with run_on_main and not yet run, by GLib source id.
  struct MainJobs {
    std::mutex mutex;
    bool closed = false;
    std::set<guint> pending;
  };

  AppOptions options_;
  const AssetTable* assets_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  std::shared_ptr<MainJobs> main_jobs_ = std::make_shared<MainJobs>();

  SetupHook setup_;
  CommandHandler command_;
  PermissionCheck permission_;
  WindowEventHandler window_event_;
  std::function<void(std::string_view)> new_window_;
  std::vector<std::function<void()>> exit_hooks_;

  mutable std::mutex mutex_;  // guards windows_ and trays_
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayImpl>, std::less<>> trays_;

  // Main thread only.
  std::map<std::string, GObjectPtr<WebKitWebContext>> contexts_;
};

// Waits for an asynchronous GLib operation started on the main thread. On the main thread the
// default context is iterated until the result arrives; elsewhere the caller blocks.
template <class T>
class OneShot {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
    g_main_context_wakeup(nullptr);
  }
  T wait(bool on_main_thread) {
    if (on_main_thread) {
      while (!ready()) g_main_context_iteration(nullptr, TRUE);
    } else {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return value_.has_value(); });
    }
    std::lock_guard lock(mutex_);
    return std::move(*value_);
  }

 private:
  bool ready() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

AppImpl* current_app();

}  // namespace shell
