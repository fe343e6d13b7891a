// Adding an account: the common end of every way a device token arrives (`finish_pairing`), and
// pairing by a code typed by the user (`pair_device`).
//
// `finish_pairing` chooses the account (a new one, or the active one), records it in the settings
// and saves them, stores the token, subscribes the device to the whole file store, replaces any
// runtime the account still has by a fresh one (waiting until the old one has closed its store),
// makes it the active runtime, asks for its sync root to be connected, tells every page
// ("ovra://paired" with the device id) and brings up the web-app window. A failing step ends the
// call with its text; what the earlier steps did stays done. A new account's id is the device id
// in lower case; it names files of the account, so an id that cannot name a file is refused
// ("invalid account id") before anything is written. A device id that matches an account already
// configured completes that account instead of adding a second entry for the same files.
//
// The token never reaches a reply, a log line or an error text.
//
// Thread safety: every function may be called from any thread and blocks it (server requests,
// file and credential-store access, runtime start). `set_pairing_options` may race with pairings;
// each pairing uses the options in force when it starts its runtime.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"
#include "app/runtime/account_runtime.h"

namespace shell {
class Application;
}  // namespace shell

namespace app::commands {

inline constexpr std::string_view kPairedEvent = "ovra://paired";
inline constexpr std::string_view kDefaultHostname = "Desktop";

struct PairResult {
  bool ok = true;
  std::string device_id;
  std::vector<std::string> scopes;

  // {"ok", "device_id", "scopes"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const PairResult&) const = default;
};

// The device's name for the server: HOSTNAME when set and valid UTF-8 (also when empty), else the
// system's host name, else "Desktop".
std::string device_hostname();

// How runtimes started by a pairing are opened. The defaults are the application's; tests mirror
// files and skip the sync-root connection.
struct PairingOptions {
  AccountRuntimeOptions runtime{};
  bool connect_sync_root = true;
};
void set_pairing_options(PairingOptions options);

struct PairingInput {
  std::string api_base_url{};
  std::string token{};
  std::string device_id{};  // as the server gave it
  std::vector<std::string> scopes{};
  std::optional<std::string> label{};
  bool new_account = false;
};

// See above. `app` may be null (no windows, no events).
std::expected<PairResult, std::string> finish_pairing(shell::Application* app,
                                                      const std::shared_ptr<AppContext>& state,
                                                      PairingInput input);

// Pairs the device by `code` with the server at `apiBaseUrl` (the active account's when missing)
// and ends in `finish_pairing`. Answers the PairResult object or an error text.
CommandResult pair_device(const CommandContext& ctx, std::string code,
                          std::optional<std::string> api_base_url,
                          std::optional<std::string> hostname, std::optional<std::string> label,
                          std::optional<bool> new_account);

}  // namespace app::commands
