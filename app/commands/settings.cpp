/*
 * Reads and changes the settings behind the settings window. The mapping commands share one path:
 * `change_mappings` edits and saves under the lock, then `after_mapping_change` hands the saved
 * list to the active engine and answers it as JSON. The order matters, because a list that could
 * not be saved never reaches the engine. Changing the sync folder takes a path of its own, which
 * writes a marker file after the save and leaves the engine alone.
 */
#include "app/commands/settings.h"

#include <optional>
#include <system_error>
#include <utility>

#include "app/base/atomic_file.h"
#include "app/base/paths.h"
#include "app/base/private_files.h"
#include "app/base/utf8.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/status.h"
#include "app/settings/token_presence.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

// A file name on disk may hold bytes that are not UTF-8, and the JSON library throws on such text
// when it is written out, so invalid parts are replaced first.
std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

CommandResult mappings_reply(const std::vector<settings::SyncMapping>& mappings) {
  auto list = settings::mappings_to_json(mappings);
  if (!list) return std::unexpected(list.error().full_message());
  return std::move(*list);
}

// Runs `change` on the settings, mirrors the top level into the active account and saves, all
// under the settings lock. Answers the mapping list as saved, or the save's error text.
template <class Change>
std::expected<std::vector<settings::SyncMapping>, std::string> change_mappings(AppContext& app,
                                                                               Change&& change) {
  return app.settings.write(
      [&](settings::Settings& s) -> std::expected<std::vector<settings::SyncMapping>, std::string> {
        // The change is made on the top-level settings, so it has to be mirrored into the active
        // account before the save; otherwise the file would keep the account's old mappings. The
        // returned copy is the state exactly as saved, even if another command changes it right
        // after the lock is released.
        change(s);
        settings::store_active_account(s);
        if (auto saved = s.save(); !saved) return std::unexpected(saved.error().full_message());
        return s.mappings;
      });
}

// `saved` is an argument, so `change_mappings` has finished and released the settings lock before
// anything here runs. On an error the engine keeps its previous mappings.
CommandResult after_mapping_change(
    AppContext& app, std::expected<std::vector<settings::SyncMapping>, std::string> saved) {
  if (!saved) return std::unexpected(std::move(saved.error()));
  reload_engine_mappings(app, *saved);
  return mappings_reply(*saved);
}

}  // namespace

CommandResult get_settings(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  // One copy gives all fields of the reply the same moment, so the folder and the account cannot
  // come from two different states.
  const settings::Settings s = app.settings.copy();
  // Outside the settings lock: a token read may wait for the credential store.
  const bool paired = s.active_account && settings::token_present(*s.active_account);
  const bool managed = windows_cfapi::sync_root_status(s.sync_root);
  Json j = Json::object();
  j["api_base_url"] = s.api_base_url;
  j["sync_root"] = path_text(s.sync_root);
  j["poll_interval_secs"] = s.poll_interval_secs;
  j["paired"] = paired;
  j["files_path"] = path_text(s.sync_root);
  j["files_path_is_managed"] = managed;
  return j;
}

CommandResult set_sync_root(const CommandContext& ctx, std::string path) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  const std::filesystem::path normalized = settings::normalize_path(path);
  // An empty or relative folder would be taken against the working directory at the next start:
  // the runtime would create and watch folders wherever the program happened to be started.
  if (!normalized.is_absolute()) return std::unexpected(std::string(kSyncRootNotAbsolute));
  // Holds the error text when the save failed and is empty on success, so the marker is written
  // only for a folder that is already in the settings file.
  std::optional<std::string> failed = app.settings.write([&](settings::Settings& s) {
    s.sync_root = normalized;
    settings::store_active_account(s);
    auto saved = s.save();
    return saved ? std::nullopt : std::optional(saved.error().full_message());
  });
  if (failed) return std::unexpected(std::move(*failed));
  write_sync_root_marker(normalized);
  return nullptr;
}

void write_sync_root_marker(const std::filesystem::path& path) {
  const std::filesystem::path dir = paths::app_data_dir();
  (void)create_private_dir(dir);
  (void)write_file_atomic(dir / kSyncRootMarkerName, path_text(path), 0600);
}

CommandResult list_mappings(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  return mappings_reply(app.settings.read([](const settings::Settings& s) { return s.mappings; }));
}

CommandResult upsert_mapping(const CommandContext& ctx, settings::SyncMapping mapping) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  return after_mapping_change(app, change_mappings(app, [&](settings::Settings& s) {
                                // The early return means `mapping` is moved from just once, and
                                // that a later entry with the same id stays as it is. An id that
                                // matches nothing falls through to the append.
                                for (settings::SyncMapping& m : s.mappings) {
                                  if (m.id == mapping.id) {
                                    m = std::move(mapping);
                                    return;
                                  }
                                }
                                s.mappings.push_back(std::move(mapping));
                              }));
}

CommandResult remove_mapping(const CommandContext& ctx, std::string id) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  return after_mapping_change(
      app, change_mappings(app, [&](settings::Settings& s) {
        // Erasing and refilling happen under one lock, so no reader sees an empty list. Removing
        // "a" from [a, b] leaves [b]; removing it from [a] leaves the default mapping.
        std::erase_if(s.mappings, [&](const settings::SyncMapping& m) { return m.id == id; });
        settings::ensure_default_mapping(s);
      }));
}

void reload_engine_mappings(AppContext& app, const std::vector<settings::SyncMapping>& mappings) {
  std::optional<ovra_sync::Engine> engine = active_runtime(app);
  if (!engine) return;
  ovra_sync::engine::set_mappings(*engine, engine_mappings_for(mappings));
}

}  // namespace app::commands
