#include "app/commands/fileprovider.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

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
  const std::optional<std::filesystem::path> root = ctx.state->settings.read(
      [](const settings::Settings& s) -> std::optional<std::filesystem::path> {
        if (!s.active_account) return std::nullopt;
        return s.sync_root;
      });
  if (!root) return std::unexpected(std::string("no active account"));
  auto registered = windows_cfapi::register_sync_root(*root);
  if (!registered) return std::unexpected(registered.error().full_message());
  return "registered: " + std::string(windows_cfapi::kProviderName) + " sync root";
}

CommandResult fileprovider_remove(const CommandContext& /*ctx*/) {
  auto id = windows_cfapi::sync_root_id();
  if (!id) return std::unexpected(id.error().full_message());
  windows_cfapi::invalidate_status_cache();
  auto removed = windows_cfapi::unregister_sync_root(*id);
  if (!removed && platform::error_code(removed.error()) != ENOENT) {
    return std::unexpected("unregister: " + windows_cfapi::describe_error(removed.error()));
  }
  return "removed: " + std::string(windows_cfapi::kProviderName) + " sync root";
}

}  // namespace app::commands
