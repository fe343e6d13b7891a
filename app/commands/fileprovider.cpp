/*
 * Answers the page's calls about the sync root's registration by combining the settings with the
 * placeholder provider. Status and register take the folder from the settings' current
 * `sync_root`, while remove works from the provider's own id and needs no application state.
 * Register has two stages, registration and then connecting a waiting account, and either can
 * reject the call.
 */
#include "app/commands/fileprovider.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/status.h"
#include "platform/platform_error.h"

namespace app::commands {

CommandResult fileprovider_status(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  const std::filesystem::path root =
      ctx.state->settings.read([](const settings::Settings& s) { return s.sync_root; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = "cloudfiles";
  out["registered"] = windows_cfapi::sync_root_status(root);
  out["supported"] = true;
  return out;
}

CommandResult fileprovider_register(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  // Id and folder are copied under one lock, so they belong to the same state of the settings even
  // if the active account changes while the registration runs.
  const auto active =
      ctx.state->settings.read([](const settings::Settings& s)
                                   -> std::optional<std::pair<std::string, std::filesystem::path>> {
        if (!s.active_account) return std::nullopt;
        return std::pair{*s.active_account, s.sync_root};
      });
  if (!active) return std::unexpected(std::string("no active account"));
  // Registration comes first because the account connected below has been waiting for its sync
  // root.
  auto registered = windows_cfapi::register_sync_root(active->second);
  if (!registered) return std::unexpected(registered.error().full_message());
  // A running account whose connect failed is connected now, so its files appear at once; one
  // that still cannot be connected is not reported as integrated.
  if (auto connected = windows_cfapi::connect_waiting_account(active->first); !connected) {
    // The registration is not undone here, so a later call goes through both stages again for the
    // same folder.
    return std::unexpected(windows_cfapi::unavailable_text(connected.error().outermost_message()));
  }
  return "registered: " + std::string(windows_cfapi::kProviderName) + " sync root";
}

CommandResult fileprovider_remove(const CommandContext& /*ctx*/) {
  auto id = windows_cfapi::sync_root_id();
  if (!id) return std::unexpected(id.error().full_message());
  windows_cfapi::invalidate_status_cache();
  auto removed = windows_cfapi::unregister_sync_root(*id);
  // ENOENT means there was no registration to remove, which is the state the caller asked for; any
  // other error code is reported.
  if (!removed && platform::error_code(removed.error()) != ENOENT) {
    return std::unexpected("unregister: " + windows_cfapi::describe_error(removed.error()));
  }
  return "removed: " + std::string(windows_cfapi::kProviderName) + " sync root";
}

}  // namespace app::commands
