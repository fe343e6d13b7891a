// The application object: owns the GTK main loop, the windows, the tray icons and the command
// bridge, and carries the program's managed state to the code that handles commands.
//
// Life cycle: `Application::create` on the main thread (initialises GTK; there is one application
// per process at a time), then the program installs its hooks and managed state, then `run()`:
// it calls the set-up hook once, inside the loop and before any window, tray or command event is
// handled, and runs the loop until `exit()`. At exit the exit hooks run on the main thread in the
// reverse order of registration (flush the log queue, unmount, ...); then, unless
// `end_process_on_exit` is off, the process ends with the exit code at once (`_exit`), so no
// static destructor races a detached thread.
//
// Thread safety: the hooks are installed before `run()`. `run_on_main`, `call_on_main`, `exit`,
// `window`, `windows`, `tray`, `state` and `is_main_thread` may be used from any thread.
// `create_window` and `create_tray` too: off the main thread they are carried to it and wait.
// Handlers (set-up, command, permission, window events, tray menu) run on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/assets.h"
#include "shell/ipc.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace shell {

struct AppOptions {
  std::string app_id;    // reverse-domain identifier
  std::string app_name;  // shown by notifications
  // Folder of the webviews' data stores (cookies, storage, caches); created when missing.
  std::filesystem::path data_dir;
  // Files of the local origin; nullptr: the embedded table (embedded_assets()).
  const AssetTable* assets = nullptr;
  // Off in tests: `run()` returns the exit code instead of ending the process.
  bool end_process_on_exit = true;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

class Application : public std::enable_shared_from_this<Application> {
 public:
  using SetupHook = std::function<std::expected<void, std::string>(Application& app)>;

  // On the thread that will run the loop. Fails when there is no display or another application
  // object exists.
  static std::expected<std::shared_ptr<Application>, std::string> create(AppOptions options);
  virtual ~Application() = default;

  // --- hooks, installed before run() ---
  virtual void on_setup(SetupHook hook) = 0;
  virtual void on_command(CommandHandler handler) = 0;
  virtual void on_permission_check(PermissionCheck check) = 0;
  virtual void on_window_event(WindowEventHandler handler) = 0;
  // A page asked for a new window with an http(s) URL. Default: open it in the user's browser.
  virtual void on_new_window_request(std::function<void(std::string_view url)> hook) = 0;
  virtual void on_exit(std::function<void()> hook) = 0;

  // Managed state, one object per type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    states_[typeid(T)] = std::move(state);
  }
  // nullptr when no state of this type is managed.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(typeid(T));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Runs the set-up hook and then the loop; returns the exit code (see above). A failing set-up
  // hook ends the run with its error.
  virtual std::expected<int, std::string> run() = 0;
  // Ends the loop with `code`. Any thread.
  virtual void exit(int code) = 0;

  virtual bool is_main_thread() const = 0;
  // Fire and forget: `fn` runs on the main thread later (never inline). Once the loop has ended,
  // `fn` is dropped without running, and so is every earlier one that had not run yet.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and returns its result; on the main thread it runs directly.
  // Fails when the loop ended before `fn` could run.
  template <class F>
  auto call_on_main(F&& fn) -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    }
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    // The job is the task's only owner: a job dropped unrun (the loop ended) breaks the promise,
    // wait() returns, and the shared state holds the broken-promise error that get() throws.
    run_on_main([task = std::move(task)] { (*task)(); });
    future.wait();
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::future_error&) {
      return std::unexpected(std::string("application loop ended"));
    }
  }

  // --- windows ---
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
      WindowOptions options) = 0;
  // The open window with this label, or nullptr.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  // --- tray ---
  virtual std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options) = 0;
  // The tray icon with this id, or nullptr.
  virtual std::shared_ptr<Tray> tray(std::string_view id) const = 0;

  virtual const AppOptions& options() const = 0;

 protected:
  Application() = default;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace shell
