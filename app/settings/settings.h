// The settings file "settings.json" and its records, and the operations on them.
//
// `Settings` is the root record; its `api_base_url`, `sync_root`, `poll_interval_secs`, `mappings`
// and `web_domain` are the working copy of the active account's values (`load_active_account`
// copies the account in, `store_active_account` copies the top level back). The file is written
// whole by `Settings::save` as indented JSON with the keys in declaration order, through a
// temporary file that is flushed and renamed over the old one. `load` reads it once at start-up,
// never fails and never writes it; an unreadable file is copied aside first so that a later save
// cannot destroy the only copy of the user's accounts.
//
// Local paths are held in one normalised form (`normalize_path`): "/" separators, no doubled
// separators, no trailing separator except for the root.
//
// Thread safety: the records are plain values. The live `Settings` belongs to the application
// state and is reached only under its settings lock; `save` takes no lock itself. The other
// functions touch no shared state except `read_token` (files and the credential store) through
// `paired_accounts` and `find_account_by_server_url`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/url_host.h"
#include "ovra_core/error.h"
#include "ovra_core/json.h"

namespace app::settings {

inline constexpr std::string_view kDefaultApiBaseUrl = "http://127.0.0.1:8787";
inline constexpr uint64_t kDefaultPollIntervalSecs = 60;
inline constexpr std::string_view kDefaultMappingId = "default";
inline constexpr std::string_view kDefaultMappingDisplayPath = "Alle Dateien";
inline constexpr std::string_view kSettingsFileName = "settings.json";

struct SyncMapping {
  std::string id;
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_display_path;
  std::filesystem::path local_path;
  bool include_subfolders = true;
  bool enabled = true;
  std::vector<std::string> excluded_folder_ids;
  std::vector<std::string> excluded_local_paths;

  bool operator==(const SyncMapping&) const = default;

  // The mapping "default" ("Alle Dateien", no remote folder) for `sync_folder`.
  static SyncMapping default_for(const std::filesystem::path& sync_folder);

  // The compact JSON text of a list (no white space), or "path contains invalid UTF-8
  // characters".
  static ovra_core::Result<std::string> to_json(std::vector<SyncMapping> mappings);
};

struct AccountSettings {
  std::string id;
  std::string label;
  std::string api_base_url;
  std::filesystem::path sync_root;
  uint64_t poll_interval_secs = kDefaultPollIntervalSecs;
  std::vector<SyncMapping> mappings;
  std::optional<std::string> web_domain;
  bool paused = false;

  bool operator==(const AccountSettings&) const = default;
  AccountSettings clone() const { return *this; }
};

struct Settings {
  std::string api_base_url;
  std::filesystem::path sync_root;
  uint64_t poll_interval_secs = kDefaultPollIntervalSecs;
  bool paused = false;
  std::vector<SyncMapping> mappings;
  std::optional<std::string> web_domain;
  bool windows_legacy_mirror_dehydrated = false;
  std::vector<AccountSettings> accounts;
  std::optional<std::string> active_account;

  bool operator==(const Settings&) const = default;
  Settings clone() const { return *this; }

  // Built-in settings: API base from OVRA_API_URL (else "http://127.0.0.1:8787"), the default
  // sync folder, poll interval 60, the default mapping, no accounts.
  static Settings defaults();

  // The file's text: indented by two spaces, keys in declaration order, no final newline.
  ovra_core::Result<std::string> to_file_text() const;

  // Writes the whole record to "settings.json" in the application data folder (creating the
  // folder). Errors: "path contains invalid UTF-8 characters" or the system's error.
  ovra_core::Result<void> save() const;

  // Decodes a file's text (after any byte-order mark). Unknown keys are skipped; duplicate keys,
  // missing required keys and wrong types reject the whole text.
  static std::expected<Settings, ovra_core::json::DecodeError> decode(std::string_view text);
};

// The service address OVRA_API_URL names (valid text, not empty), or none.
std::optional<std::string> api_url_from_environment();

// The JSON array of a mapping list as the settings file writes it (the keys in declaration order,
// absent texts as null), or "path contains invalid UTF-8 characters".
ovra_core::Result<nlohmann::ordered_json> mappings_to_json(
    const std::vector<SyncMapping>& mappings);

// Decoders of the records (object form), for the settings file and for IPC arguments.
void decode_json(ovra_core::json::Reader& r, SyncMapping& v);
void decode_json(ovra_core::json::Reader& r, AccountSettings& v);
void decode_json(ovra_core::json::Reader& r, Settings& v);

// "settings.json" in the application data folder.
std::filesystem::path settings_file_path();

// Start-up load: the decoded file, or the defaults when the file is missing, unreadable or does
// not decode (a file that does not decode is copied aside, one that exists but cannot be read is
// kept aside by a hard link, and the copy is logged); then the default
// mapping, the account "primary" for a file without accounts, a valid active account, the active
// account's values at the top level and every local path normalised.
Settings load();

// Appends the default mapping for the top-level `sync_root` when the top-level list is empty.
void ensure_default_mapping(Settings& settings);

// Copies the active account's working values to the top level (nothing when none matches).
void load_active_account(Settings& settings);

// Copies the top-level working values into the active account (nothing when none matches).
void store_active_account(Settings& settings);

// Accounts are matched by server host (see app/settings/url_host.h).
using ::app::url_host;

// The one stored form of a local path (see above). Invalid UTF-8 becomes U+FFFD.
std::filesystem::path normalize_path(const std::filesystem::path& path);

struct PairedAccounts {
  std::vector<std::pair<std::string, std::string>> accounts;  // (id, label)
  std::optional<std::string> active_account;

  bool operator==(const PairedAccounts&) const = default;
};

// The next account of `rest` that has a stored token, as (id, label); `rest` is advanced past
// it. None when the list is exhausted. A token read error counts as no token.
std::optional<std::pair<std::string, std::string>> token_for_account(
    std::span<const AccountSettings>& rest);

// The next account of `rest` whose server host equals `host`, as (id, has token); `rest` is
// advanced past it. None when the list is exhausted.
std::optional<std::pair<std::string, bool>> find_account_by_server_url(
    std::span<const AccountSettings>& rest, std::string_view host);

// The accounts of `settings` that have a token, and its active account. The caller holds the
// settings lock (see `accounts_with_token` in app_context.h).
PairedAccounts paired_accounts(const Settings& settings);

// "" for none; else the active account, then "|id=label" for every entry.
std::string account_signature(const std::optional<PairedAccounts>& paired);

}  // namespace app::settings
