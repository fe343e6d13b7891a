#include "app/program/program.h"

#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/base/logging.h"
#include "app/base/paths.h"
#include "app/base/periodic.h"
#include "app/base/tasks.h"
#include "app/base/worker_pool.h"
#include "app/bridge/invoke_handler.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/accounts.h"
#include "app/program/display_lost.h"
#include "app/program/single_instance.h"
#include "app/settings/token_presence.h"
#include "app/tray/tray.h"
#include "app/tray/updater.h"
#include "app/tray/windows_notify.h"
#include "app/windows/main_windows.h"
#include "ovra_core/log.h"
#include "ovra_core/threads.h"
#include "shell/assets.h"

namespace app::main {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect");
constexpr size_t kContextStack = 8 * 1024 * 1024;
// How long a program started by an update waits for the one it replaces to end.
constexpr std::chrono::seconds kReplaceWait{30};
// How long the exit waits for each account's sync loop.
constexpr std::chrono::seconds kRuntimeStopWait{5};

// The loops the set-up step starts; the process owns them and stops them at exit.
struct Background {
  PeriodicTask tray_refresh;
  PeriodicTask update_check;
};
Background& background() {
  static Background b;
  return b;
}

// Runs `build_context` on a thread of its own with an 8 MiB stack and waits for it.
GeneratedContext build_context_on_big_stack() {
  struct Job {
    std::optional<GeneratedContext> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    pthread_setname_np(pthread_self(), "build-context");
    auto* j = static_cast<Job*>(arg);
    try {
      j->result = build_context(shell::embedded_assets());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                   e.what());
      std::fflush(stderr);
      ::_exit(101);
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

void stop_everything(AppContext& context) {
  background().tray_refresh.stop();
  background().update_check.stop();
  (void)stop_all_runtimes(context, kRuntimeStopWait);
  // The mount goes with the connection; nothing is left mounted over the sync folder.
  windows_cfapi::disconnect_for_teardown(std::nullopt);
  tasks::stop_all();
  shared_pool().shutdown();
}

}  // namespace

std::string_view first_window(AppContext& context) {
  auto ids = context.settings.read([](const settings::Settings& s) {
    std::vector<std::string> out;
    for (const auto& a : s.accounts) out.push_back(a.id);
    return out;
  });
  for (const auto& id : ids) {
    if (read_account_token(id).state == TokenRead::State::kPresent) return kMainWindow;
  }
  return kLoginWindow;
}

std::expected<void, std::string> setup(shell::Application& app, std::shared_ptr<AppContext> context,
                                       const GeneratedContext& generated) {
  if (auto made = create_declared_windows(app, generated); !made) return made;
  tray::set_account_switcher(commands::switch_active_account);
  if (auto tray = tray::create(app); !tray) return tray;
  background().tray_refresh = tray::start_refresh_loop(app);
  background().update_check = updater::start_run_loop(app, updater::build_config());
  windows_notify::init(app);

  if (first_window(*context) == kMainWindow) {
    show_main_window(app);
  } else if (auto opened = open_login_window(app, false); !opened) {
    kLog.error("failed to open sign-in window", {{"error", opened.error()}});
  }
  tasks::spawn([context](std::stop_token) { start_account_runtime(context); });
  return {};
}

void assemble(shell::Application& app, std::shared_ptr<AppContext> context,
              const GeneratedContext& generated) {
  app.manage(context);
  install_command_hooks(app);
  app.on_window_event(hide_on_close);
  app.on_setup(
      [context, &generated](shell::Application& a) { return setup(a, context, generated); });
  std::weak_ptr<AppContext> weak_context = context;
  app.on_exit([weak_context] {
    if (auto c = weak_context.lock()) stop_everything(*c);
  });
}

void end_if_threads_remain(int code, const logging::LogGuard& log) {
  const std::size_t left = ovra_core::process_threads().running();
  if (left == 0) return;
  kLog.warn("threads still running at exit; ending without them",
            {{"threads", static_cast<int64_t>(left)}});
  log.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

int run_program() {
  // A write to a peer that is gone (the display's socket, a closed pipe) fails with EPIPE instead
  // of ending the process on the spot, mount and all.
  std::signal(SIGPIPE, SIG_IGN);
  auto log_guard = init_logging();
  if (auto package = windows_cfapi::package_full_name()) {
    kLog.info("running with package identity", {{"package", *package}});
  } else {
    kLog.info("running unpackaged — share sheet and toast activation unavailable");
  }

  const auto data_dir = paths::app_data_dir();
  const char* replaces = std::getenv("OVRA_REPLACES_PID");
  auto lock =
      InstanceLock::acquire(data_dir, replaces != nullptr ? std::chrono::milliseconds(kReplaceWait)
                                                          : std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error().failure == InstanceLock::Failure::kHeldElsewhere) {
      auto shown = ask_running_instance_to_show(data_dir);
      std::fprintf(stderr, "%s; %s\n", lock.error().message.c_str(),
                   shown ? "its window was brought to the front" : "it could not be reached");
      log_guard.flush();
      return shown ? 0 : 1;
    }
    std::fprintf(stderr, "zelto-connect: %s\n", lock.error().message.c_str());
    return 1;
  }

  auto context = AppContext::create(settings::load());
  static const GeneratedContext generated = build_context_on_big_stack();

  shell::AppOptions options;
  options.app_id = generated.config.identifier;
  options.app_name = generated.config.product_name;
  options.data_dir = data_dir / "webview";
  options.assets = &generated.assets;
  auto created = shell::Application::create(options);
  if (!created) {
    std::fprintf(stderr, "zelto-connect: cannot start the desktop application: %s\n",
                 created.error().c_str());
    return 1;
  }
  std::shared_ptr<shell::Application> app = *created;
  detach_sync_root_when_display_is_lost();
  app->on_exit([&log_guard] { log_guard.flush(); });
  assemble(*app, context, generated);
  serve_show_requests(data_dir, [weak = std::weak_ptr(app)] {
    if (auto a = weak.lock()) tray::show_app_window(*a);
  });
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) end the program the way "Beenden" does,
  // through the exit path. The handlers stay for the rest of the process: a second signal during
  // the exit (Ctrl+C pressed again, the session bus going away, which raises SIGTERM) must not
  // kill it before the sync folder is unmounted.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          static std::atomic<bool> exiting{false};
          if (!exiting.exchange(true)) static_cast<shell::Application*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        app.get());
  }
  context.reset();  // the application state lives in the application from here

  auto code = app->run();
  if (!code) {
    std::fprintf(stderr, "zelto-connect: %s\n", code.error().c_str());
    // A failed set-up skips the exit path. Its jobs may hold the application, which must come
    // down here, on the loop's thread: they finish first.
    shared_pool().shutdown();
    end_if_threads_remain(1, log_guard);
    return 1;
  }
  end_if_threads_remain(*code, log_guard);
  return *code;
}

}  // namespace app::main
