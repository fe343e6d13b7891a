// A headless account runtime for the crash tests: runs one account against the given service until
// SIGTERM or SIGINT (then stops it cleanly) or until it is killed.
//
//   ovra-e2e-runner --url URL --token TOKEN --root DIR --ready FILE [--on-demand]
//                   [--read-own-mount REL] [--clock-offset-ms N]
//
// Mirror mode unless --on-demand: then the runtime is opened as the application opens it, with
// the placeholder provider mounting the sync root, and FILE is created only once the mount
// serves. The application data folder comes from XDG_DATA_HOME as usual. FILE is created once the
// runtime is open, so the test knows when to start looking. --read-own-mount makes a thread read
// the file REL of the sync folder through the mount, as the program itself must never do: a test
// kills the process while that read waits for its own file system. --clock-offset-ms sets the
// engine's and the store's wall clock N ms ahead of the system's, so that a test whose own runs
// moved their clock on hands the account over without its time going back.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/runtime/account_runtime.h"

namespace {

// Waits for the account's mount; false when it did not come within the limit.
bool await_mount(const std::string& account_id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    auto record = app::windows_cfapi::current_connection();
    if (record && record->account_id == account_id) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, token, root, ready, read_own;
  long long clock_offset_ms = 0;
  bool on_demand = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--on-demand") {
      on_demand = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (key == "--url") url = value;
    if (key == "--token") token = value;
    if (key == "--root") root = value;
    if (key == "--ready") ready = value;
    if (key == "--read-own-mount") read_own = value;
    if (key == "--clock-offset-ms") clock_offset_ms = std::stoll(value);
  }
  if (url.empty() || token.empty() || root.empty() || ready.empty()) {
    std::fprintf(stderr,
                 "usage: %s --url URL --token TOKEN --root DIR --ready FILE [--on-demand]\n",
                 argv[0]);
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  app::settings::AccountSettings account;
  account.id = "e2e";
  account.label = "E2E";
  account.api_base_url = url;
  account.sync_root = root;
  account.mappings = {app::settings::SyncMapping::default_for(account.sync_root)};

  app::AccountRuntimeOptions options;
  options.mirror_files = !on_demand;
  options.debounce = std::chrono::milliseconds(100);
  options.watcher_tick = std::chrono::milliseconds(25);
  options.loop.poll_interval = std::chrono::seconds(1);
  if (clock_offset_ms != 0) {
    const auto offset = std::chrono::milliseconds(clock_offset_ms);
    options.clock = [offset] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + offset);
    };
    options.store.clock = options.clock;
  }

  std::shared_ptr<app::AppContext> context;
  auto runtime = [&] {
    if (!on_demand) return app::open_account_runtime(token, account, std::move(options));
    context = app::AppContext::create(app::settings::Settings::defaults());
    app::windows_cfapi::set_session_options({.watch_interval = std::chrono::milliseconds(100)});
    app::main::add_placeholder_provider(context, options, true);
    return app::open_account_runtime(token, *context, account, std::move(options));
  }();
  if (!runtime) {
    std::fprintf(stderr, "open failed: %s\n", runtime.error().full_message().c_str());
    return 1;
  }
  if (on_demand && !await_mount(account.id)) {
    std::fprintf(stderr, "the sync root was not mounted\n");
    return 1;
  }
  std::ofstream(ready) << "ready\n";
  if (!read_own.empty()) {
    std::thread([path = std::filesystem::path(root) / read_own] {
      // The first pass makes the placeholder.
      for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::ifstream in(path, std::ios::binary);
      char byte = 0;
      in.read(&byte, 1);
    }).detach();
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  bool stopped = app::stop_account_runtime(*runtime);
  if (on_demand) {
    // As the program's exit: nothing is left mounted over the sync folder.
    app::windows_cfapi::disconnect_for_teardown(std::nullopt);
    app::tasks::stop_all();
  }
  return stopped ? 0 : 1;
}
