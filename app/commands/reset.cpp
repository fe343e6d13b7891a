#include "app/commands/reset.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/base/paths.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/status.h"
#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

// At most this many leftover paths are named; the rest are counted.
constexpr size_t kNamedLeftovers = 5;

// Takes every runtime out of the registry and the active slots, stops each and waits for its
// store to close. Returns the ids whose store stayed open.
std::vector<std::string> stop_all_runtimes(AppContext& app) {
  auto runtimes = app.runtimes.write([](auto& map) {
    std::vector<std::pair<std::string, AccountRuntime>> out;
    for (auto& [id, runtime] : map) out.emplace_back(id, std::move(runtime));
    map.clear();
    return out;
  });
  app.active_engine.set(std::nullopt);
  app.active_client.set(std::nullopt);
  app.active_store.set(std::nullopt);
  std::vector<std::string> still_open;
  for (auto& [id, runtime] : runtimes) {
    if (!close_account_runtime(std::move(runtime), kResetStoreCloseTimeout)) {
      still_open.push_back(id);
    }
  }
  return still_open;
}

// Deletes `path` and everything below it, never through a symbolic link, going on past failures;
// appends what could not be deleted. A folder is named only when nothing inside it was.
void remove_tree(const fs::path& path, std::vector<std::string>& left) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return;
  if (ec) {
    left.push_back(path.string());
    return;
  }
  const size_t before = left.size();
  if (st.type() == fs::file_type::directory) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const fs::path& child : children) remove_tree(child, left);
  }
  if (!fs::remove(path, ec) && ec && left.size() == before) left.push_back(path.string());
}

}  // namespace

CommandResult factory_reset(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  const std::vector<std::string> ids = app.settings.read([](const settings::Settings& s) {
    std::vector<std::string> out;
    for (const auto& a : s.accounts) out.push_back(a.id);
    return out;
  });

  for (const std::string& id : ids) settings::delete_token(id);
  settings::forget_token_presence();

  // Nothing may write into the folder while it goes: no mounted sync root, no loop, no store.
  windows_cfapi::disconnect_for_teardown(std::nullopt);
  std::vector<std::string> stopped_left;
  for (const std::string& id : stop_all_runtimes(app))
    stopped_left.push_back("Datenbank von " + id);
  if (auto id = windows_cfapi::sync_root_id()) (void)windows_cfapi::unregister_sync_root(*id);
  windows_cfapi::invalidate_status_cache();

  // The next save must not write the old accounts back.
  app.settings.set(settings::Settings::defaults());

  std::vector<std::string> files;
  remove_tree(paths::app_data_dir(), files);
  // Checked once the folder (with the fallback files) is gone: what is still readable stayed.
  std::vector<std::string> left;
  for (const std::string& id : ids) {
    auto still = settings::read_token(id);
    if (!still || *still) left.push_back("Token von " + id);
  }
  settings::forget_token_presence();
  left.insert(left.end(), stopped_left.begin(), stopped_left.end());
  for (size_t i = 0; i < files.size() && i < kNamedLeftovers; ++i) left.push_back(files[i]);
  if (files.size() > kNamedLeftovers) {
    left.push_back("und " + std::to_string(files.size() - kNamedLeftovers) + " weitere Dateien");
  }
  if (left.empty()) return nullptr;
  std::string text = "Zurücksetzen unvollständig, nicht gelöscht: ";
  for (size_t i = 0; i < left.size(); ++i) text += (i == 0 ? "" : ", ") + left[i];
  return std::unexpected(std::move(text));
}

}  // namespace app::commands
