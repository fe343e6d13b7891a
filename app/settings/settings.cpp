/*
 * Turns the settings records into JSON text, saves that text, and moves values between the top
 * level and the active account. Serialising runs bottom up, from paths through mappings and
 * accounts to the whole record, and the first failure is handed up unchanged, so no partial text
 * results. The account searches at the end walk a span that the caller keeps, taking accounts off
 * its front, so that repeated calls continue where the last one stopped. `paired_accounts` drives
 * one of them to the end, and `account_signature` condenses its result into one comparable string.
 */
#include "app/settings/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/base/atomic_file.h"
#include "app/base/paths.h"
#include "app/base/private_files.h"
#include "app/base/utf8.h"
#include "app/settings/token_store.h"

namespace app::settings {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Paths are checked here because a POSIX path may hold arbitrary bytes; a bad one then fails with
// this fixed message before the JSON library sees it.
ovra_core::Result<Json> path_json(const std::filesystem::path& path) {
  if (!utf8::valid(path.native())) return ovra_core::fail(std::string(kInvalidPath));
  return Json(path.native());
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

ovra_core::Result<Json> mapping_json(const SyncMapping& m) {
  auto local_path = path_json(m.local_path);
  if (!local_path) return std::unexpected(local_path.error());
  Json j = Json::object();
  j["id"] = m.id;
  j["folder_id"] = optional_json(m.folder_id);
  j["folder_display_path"] = optional_json(m.folder_display_path);
  j["local_path"] = std::move(*local_path);
  j["include_subfolders"] = m.include_subfolders;
  j["enabled"] = m.enabled;
  j["excluded_folder_ids"] = m.excluded_folder_ids;
  j["excluded_local_paths"] = m.excluded_local_paths;
  return j;
}

ovra_core::Result<Json> mappings_json(const std::vector<SyncMapping>& mappings) {
  Json list = Json::array();
  for (const SyncMapping& m : mappings) {
    auto j = mapping_json(m);
    // One bad mapping fails the whole list; skipping it would silently drop the mapping from the
    // saved file.
    if (!j) return j;
    list.push_back(std::move(*j));
  }
  return list;
}

ovra_core::Result<Json> account_json(const AccountSettings& a) {
  auto sync_root = path_json(a.sync_root);
  if (!sync_root) return sync_root;
  auto mappings = mappings_json(a.mappings);
  if (!mappings) return mappings;
  Json j = Json::object();
  j["id"] = a.id;
  j["label"] = a.label;
  j["api_base_url"] = a.api_base_url;
  j["sync_root"] = std::move(*sync_root);
  j["poll_interval_secs"] = a.poll_interval_secs;
  j["mappings"] = std::move(*mappings);
  j["web_domain"] = optional_json(a.web_domain);
  j["paused"] = a.paused;
  return j;
}

// Text of a JSON value; labels and ids that are not valid UTF-8 make it fail instead of writing a
// file that could not be read back.
ovra_core::Result<std::string> dump(const Json& j, int indent) {
  try {
    // The strict handler makes `dump` throw on invalid UTF-8, where the library's other handlers
    // would replace or drop the bytes and so change an id.
    return j.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return ovra_core::fail(e.what());
  }
}

// The account named by `active_account`: exact, case-sensitive comparison; the first match.
template <class S>
auto find_active(S& s) -> decltype(&s.accounts.front()) {
  // The result points into `s.accounts`, so it is valid only until that vector changes. The
  // template gives a const pointer for const settings and a writable one otherwise.
  if (!s.active_account) return nullptr;
  for (auto& a : s.accounts) {
    if (a.id == *s.active_account) return &a;
  }
  return nullptr;
}

// `read_token` can fail or succeed with nothing stored; both give false here, so a passing read
// error looks the same as an unpaired account.
bool has_token(std::string_view account_id) {
  auto token = read_token(account_id);
  return token && token->has_value();
}

}  // namespace

SyncMapping SyncMapping::default_for(const std::filesystem::path& sync_folder) {
  SyncMapping m;
  m.id = std::string(kDefaultMappingId);
  m.folder_display_path = std::string(kDefaultMappingDisplayPath);
  m.local_path = sync_folder;
  return m;
}

ovra_core::Result<nlohmann::ordered_json> mappings_to_json(
    const std::vector<SyncMapping>& mappings) {
  return mappings_json(mappings);
}

ovra_core::Result<std::string> SyncMapping::to_json(std::vector<SyncMapping> mappings) {
  auto list = mappings_json(mappings);
  if (!list) return std::unexpected(list.error());
  return dump(*list, -1);
}

std::optional<std::string> api_url_from_environment() {
  const char* env = std::getenv("OVRA_API_URL");
  if (env == nullptr || env[0] == '\0' || !utf8::valid(env)) return std::nullopt;
  return std::string(env);
}

Settings Settings::defaults() {
  Settings s;
  std::filesystem::path sync_folder = paths::default_sync_folder();
  const char* env = std::getenv("OVRA_API_URL");
  s.api_base_url = env != nullptr && utf8::valid(env) ? env : std::string(kDefaultApiBaseUrl);
  s.sync_root = sync_folder;
  s.mappings.push_back(SyncMapping::default_for(sync_folder));
  return s;
}

// The ordered JSON type keeps insertion order, so the order of the assignments below is the order
// of the keys in the file.
ovra_core::Result<std::string> Settings::to_file_text() const {
  auto sync_root_json = path_json(sync_root);
  if (!sync_root_json) return std::unexpected(sync_root_json.error());
  auto mappings_value = mappings_json(mappings);
  if (!mappings_value) return std::unexpected(mappings_value.error());
  Json accounts_value = Json::array();
  for (const AccountSettings& a : accounts) {
    auto j = account_json(a);
    if (!j) return std::unexpected(j.error());
    accounts_value.push_back(std::move(*j));
  }
  Json j = Json::object();
  j["api_base_url"] = api_base_url;
  j["sync_root"] = std::move(*sync_root_json);
  j["poll_interval_secs"] = poll_interval_secs;
  j["paused"] = paused;
  j["mappings"] = std::move(*mappings_value);
  j["web_domain"] = optional_json(web_domain);
  j["windows_legacy_mirror_dehydrated"] = windows_legacy_mirror_dehydrated;
  j["accounts"] = std::move(accounts_value);
  j["active_account"] = optional_json(active_account);
  return dump(j, 2);
}

ovra_core::Result<void> Settings::save() const {
  std::filesystem::path path = settings_file_path();
  std::error_code ignored;
  (void)create_private_dir(path.parent_path());
  // The text is complete before the target file is touched, so a path or label that cannot be
  // encoded leaves the existing file as it was.
  auto text = to_file_text();
  if (!text) return std::unexpected(text.error());
  // A settings file that the user linked elsewhere stays linked: the new content replaces the
  // link's target, in the target's folder.
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ignored)) {
    // A link whose target is missing cannot be resolved; `target` then stays the link's own path.
    auto resolved = std::filesystem::canonical(path, ignored);
    if (!ignored) target = resolved;
  }
  // The file is the user's alone; a replacement keeps what the user narrowed further.
  mode_t mode = 0600;
  struct stat st {};
  // The mask can only take rights away: a file at 0644 is rewritten as 0600, and one at 0400 stays
  // 0400. A file that does not exist yet gets 0600.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0600;
  return write_file_atomic(target, *text, mode);
}

std::filesystem::path settings_file_path() { return paths::app_data_dir() / kSettingsFileName; }

// The new mapping takes its folder from `sync_root`, so that must be set before this call.
void ensure_default_mapping(Settings& settings) {
  if (!settings.mappings.empty()) return;
  settings.mappings.push_back(SyncMapping::default_for(settings.sync_root));
}

// `paused` is not among the copied values: the flag at the top level and the one in the account
// stay independent, here and in `store_active_account`.
void load_active_account(Settings& settings) {
  const AccountSettings* a = find_active(settings);
  if (a == nullptr) return;
  settings.api_base_url = a->api_base_url;
  settings.sync_root = a->sync_root;
  settings.poll_interval_secs = a->poll_interval_secs;
  settings.mappings = a->mappings;
  settings.web_domain = a->web_domain;
}

// Needed after a change to the top-level values and before a save: at the next start `load` copies
// the active account over the top level, so a change made only there would be lost.
void store_active_account(Settings& settings) {
  AccountSettings* a = find_active(settings);
  if (a == nullptr) return;
  a->api_base_url = settings.api_base_url;
  a->sync_root = settings.sync_root;
  a->poll_interval_secs = settings.poll_interval_secs;
  a->mappings = settings.mappings;
  a->web_domain = settings.web_domain;
}

// Works on the text alone: "/home//u/" becomes "/home/u", "//" becomes "/", and an empty path
// stays empty. "." and ".." parts and symbolic links are not resolved.
std::filesystem::path normalize_path(const std::filesystem::path& path) {
  std::string text = utf8::lossy(path.native());
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// With accounts A, B and C of which only B has a token, the first call returns B and leaves `rest`
// holding C; the next call returns none.
std::optional<std::pair<std::string, std::string>> token_for_account(
    std::span<const AccountSettings>& rest) {
  while (!rest.empty()) {
    const AccountSettings& a = rest.front();
    rest = rest.subspan(1);
    if (has_token(a.id)) return std::pair(a.id, a.label);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, bool>> find_account_by_server_url(
    std::span<const AccountSettings>& rest, std::string_view host) {
  while (!rest.empty()) {
    const AccountSettings& a = rest.front();
    // Advancing before the test also moves past accounts that do not match, which is what ends the
    // loop. `a` stays valid because the span only views the accounts.
    rest = rest.subspan(1);
    // The token is read only for an account whose host matches, so the others cost no file or
    // keyring access.
    if (url_host(a.api_base_url) == host) return std::pair(a.id, has_token(a.id));
  }
  return std::nullopt;
}

PairedAccounts paired_accounts(const Settings& settings) {
  PairedAccounts out;
  std::span<const AccountSettings> rest(settings.accounts);
  while (auto entry = token_for_account(rest)) out.accounts.push_back(std::move(*entry));
  // Copied as it stands, so the active account can be one that is missing from `accounts` because
  // it has no token.
  out.active_account = settings.active_account;
  return out;
}

// Active account "a1" with the entries (a1, Work) and (b2, Home) gives "a1|a1=Work|b2=Home". A
// pairing with no active account and no entries gives the same empty string as none.
std::string account_signature(const std::optional<PairedAccounts>& paired) {
  if (!paired) return "";
  std::string out = paired->active_account.value_or("");
  for (const auto& [id, label] : paired->accounts) {
    out += '|';
    out += id;
    out += '=';
    out += label;
  }
  return out;
}

}  // namespace app::settings
