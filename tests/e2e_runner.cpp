// A headless account runtime for the crash tests: runs one account in mirror mode against the
// given service until SIGTERM or SIGINT (then stops it cleanly) or until it is killed.
//
//   ovra-e2e-runner --url URL --token TOKEN --root DIR --ready FILE
//
// The application data folder comes from XDG_DATA_HOME as usual. FILE is created once the runtime
// is open, so the test knows when to start looking.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/runtime/account_runtime.h"

int main(int argc, char** argv) {
  std::string url, token, root, ready;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--url") url = value;
    if (key == "--token") token = value;
    if (key == "--root") root = value;
    if (key == "--ready") ready = value;
  }
  if (url.empty() || token.empty() || root.empty() || ready.empty()) {
    std::fprintf(stderr, "usage: %s --url URL --token TOKEN --root DIR --ready FILE\n", argv[0]);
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
  options.mirror_files = true;
  options.debounce = std::chrono::milliseconds(100);
  options.watcher_tick = std::chrono::milliseconds(25);
  options.loop.poll_interval = std::chrono::seconds(1);

  auto runtime = app::open_account_runtime(token, account, std::move(options));
  if (!runtime) {
    std::fprintf(stderr, "open failed: %s\n", runtime.error().full_message().c_str());
    return 1;
  }
  std::ofstream(ready) << "ready\n";

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return app::stop_account_runtime(*runtime) ? 0 : 1;
}
