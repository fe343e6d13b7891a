/*
 * Builds paths by joining a folder or file name onto a base taken from the environment, with the
 * working directory as the last resort. Both per-account functions check the id before anything
 * else, then give the primary account a fixed name and put any other id behind a prefix, so an id
 * only ever forms part of one file name.
 */
#include "app/base/paths.h"

#include <cstdlib>
#include <string>

namespace app::paths {
namespace {

// An environment value usable as a base folder: set, non-empty and absolute (relative values are
// ignored, as the XDG rules ask).
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // The null test has to come first, since getenv returns null for an unset name. An empty value
  // fails the slash test, because its first character is the terminator.
  if (value == nullptr || value[0] != '/') return nullptr;
  return value;
}

}  // namespace

std::filesystem::path app_data_dir() {
  std::filesystem::path base;
  if (const char* data = absolute_env("XDG_DATA_HOME")) {
    base = data;
  } else if (const char* home = absolute_env("HOME")) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = ".";
  }
  return base / kAppFolderName;
}

std::filesystem::path default_sync_folder() {
  const char* home = absolute_env("HOME");
  std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : ".";
  return base / kSyncFolderName;
}

std::filesystem::path resolve_state_db(std::string_view file_name) {
  return app_data_dir() / file_name;
}

bool is_safe_account_id(std::string_view id) {
  if (id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would compare below 0x20, so
    // without the cast ids with non-ASCII letters would be refused.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace app::paths

namespace app::settings {

ovra_core::Result<std::filesystem::path> state_db_path(std::string_view account_id) {
  if (!paths::is_safe_account_id(account_id)) return ovra_core::fail("invalid account id");
  if (account_id == kPrimaryAccountId) return paths::resolve_state_db("state.db");
  return paths::resolve_state_db("state-" + std::string(account_id) + ".db");
}

ovra_core::Result<std::filesystem::path> token_fallback_path(std::string_view account_id) {
  if (!paths::is_safe_account_id(account_id)) return ovra_core::fail("invalid account id");
  if (account_id == kPrimaryAccountId) return paths::app_data_dir() / "token";
  return paths::app_data_dir() / ("token-" + std::string(account_id));
}

}  // namespace app::settings
