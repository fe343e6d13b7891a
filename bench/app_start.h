// What the benchmarks of the application share: one account started as the program starts it,
// against a service in another process, with its home and data folders in a scratch folder.
//
// Not thread-safe: it sets the process's environment; call it before anything reads it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/accounts/runtimes.h"
#include "app/runtime/app_context.h"
#include "app/settings/settings.h"

namespace bench {

// Points HOME and the XDG folders into `dir`, makes the application state with the one active
// account "bench" (sync root `dir`/home/Sync, served at `base_url`), and starts that account's
// runtime and sync root as the program does, handing it `token` instead of reading a keyring.
inline std::shared_ptr<app::AppContext> start_bench_account(const std::filesystem::path& dir,
                                                            const std::string& base_url,
                                                            std::string token) {
  const std::filesystem::path home = dir / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  app::settings::AccountSettings account;
  account.id = "bench";
  account.label = "Bench";
  account.api_base_url = base_url;
  account.sync_root = home / "Sync";
  account.mappings = {app::settings::SyncMapping::default_for(account.sync_root)};
  auto s = app::settings::Settings::defaults();
  s.api_base_url = base_url;
  s.accounts = {account};
  s.active_account = "bench";
  auto context = app::AppContext::create(std::move(s));

  app::main::StartOptions options;
  options.connect_sync_roots = true;
  options.read_token = [token = std::move(token)](std::string_view) {
    return app::main::TokenRead{app::main::TokenRead::State::kPresent, token, {}};
  };
  app::main::start_account_runtime(context, options);
  return context;
}

}  // namespace bench
