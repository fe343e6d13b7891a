// Helpers shared by the sources of the Files-on-Demand provider.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/cloud_files/windows_cfapi.h"
#include "app/runtime/handles.h"
#include "ovra_core/log.h"

namespace app::windows_cfapi::detail {

// The provider's log target, and the application's.
inline constexpr ovra_core::log::Logger kLog("ZeltoConnect::windows_cfapi");
inline constexpr ovra_core::log::Logger kAppLog("ZeltoConnect");

// Runs `fn` as a task of the session of the account's connection: its token is stopped when the
// connection is released or the program's tasks stop, and the release waits for it to end before
// the unmount. False (nothing started) when the live connection is not the account's.
bool spawn_session_task(const std::string& account_id, std::function<void(std::stop_token)> fn);

// The SHA-256 of the whole content of the file at `path`, read as `open_content` reads it (never
// through the mount).
Result<std::string> content_digest(const fs::path& path);

// A copy of the account's runtime from the registry, or "account <id> is not running".
inline Result<AccountRuntime> running_account(AppContext& app, std::string_view account_id) {
  auto found = app.runtimes.write([&](auto& map) -> std::optional<AccountRuntime> {
    auto it = map.find(std::string(account_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (!found) return ovra_core::fail("account " + std::string(account_id) + " is not running");
  return std::move(*found);
}

}  // namespace app::windows_cfapi::detail
