/*
 * Reads the settings file at start-up and turns whatever it finds into a complete `Settings`. Text
 * that can be read goes through a UTF-8 check and the record decoders; on a failure the defaults
 * take over, and the old content is kept under a second name, as a copy when it could be read and
 * by a hard link when it could not. The result is then completed in a fixed order: default
 * mapping, first account, active account, top-level values, path normalisation. Each of these
 * steps relies on the ones before it.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include "app/base/atomic_file.h"
#include "app/base/paths.h"
#include "app/base/utf8.h"
#include "app/settings/settings.h"
#include "ovra_core/log.h"

namespace app::settings {
namespace {

namespace json = ovra_core::json;
constexpr ovra_core::log::Logger kLog("ZeltoConnect::settings");
// `aside_name` builds names with this infix and `earlier_copies` finds them by it, so kept files
// are recognised at later starts only while both use the same text.
constexpr std::string_view kBackupInfix = ".unreadable-";

void read_path(json::Reader& r, std::filesystem::path& out) { out = r.read_string(); }

// A fresh name beside `path` for a kept copy: the name, ".unreadable-" and the UTC time.
std::filesystem::path aside_name(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  std::string prefix = path.filename().string() + std::string(kBackupInfix);
  std::error_code ec;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::filesystem::path target;
  // The stamp is exact to the second, so a name that is already taken gets "-1", then "-2" and so
  // on.
  for (int n = 0;; ++n) {
    target = dir / (prefix + stamp + (n == 0 ? "" : fmt::format("-{}", n)));
    // `symlink_status` does not follow links, so even a dangling link counts as a taken name. A
    // status that cannot be read counts as free, which ends the loop and leaves the error to the
    // later write or link.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return target;
  }
}

// The earlier kept copies of `path`, for reuse across starts.
std::vector<std::filesystem::path> earlier_copies(const std::filesystem::path& path) {
  std::string prefix = path.filename().string() + std::string(kBackupInfix);
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error-code overloads keep this from throwing: a folder that cannot be listed yields an
  // empty list, and an error midway ends the scan with the names found so far.
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// Keeps a copy of a settings file that did not decode beside it, so that the first save of the
// defaults cannot destroy the user's accounts. An earlier copy with the same content is reused.
// Returns the copy's path.
ovra_core::Result<std::filesystem::path> keep_aside(const std::filesystem::path& path,
                                                    std::string_view content) {
  // Comparing content keeps repeated starts with the same broken file from adding a new copy each
  // time. A copy that cannot be read is passed over.
  for (const auto& copy : earlier_copies(path)) {
    auto existing = read_regular_file(copy, /*follow_symlinks=*/false);
    if (existing && *existing == content) return copy;
  }
  std::filesystem::path target = aside_name(path);
  if (auto written = write_file_atomic(target, content, 0600); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

// Keeps a settings file that exists but cannot be read (permissions, I/O errors) under a second
// name, by a hard link: that needs no read access, and a later save, which replaces the file's
// name, then cannot take the only copy of the user's accounts with it. An earlier link to the same
// file is reused. None when there is nothing to keep (no file, a folder, not a regular file).
std::optional<ovra_core::Result<std::filesystem::path>> link_aside(
    const std::filesystem::path& path, const ovra_core::Error& read_error) {
  // Only an error that carries a system error code can be sorted into the cases below; without one
  // nothing is linked.
  const auto* cause = read_error.find<std::error_code>();
  if (cause == nullptr) return std::nullopt;
  switch (cause->value()) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:  // not a regular file
    case ELOOP:
      return std::nullopt;
    default:
      break;
  }
  struct stat st {};
  // `stat` follows a linked settings file, so the device and inode numbers compared below are
  // those of the real file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  for (const auto& copy : earlier_copies(path)) {
    struct stat other {};
    // Equal device and inode numbers mean a second name for the same file. `lstat` looks at the
    // entry itself, so a symbolic link to the settings file is not mistaken for a hard link, which
    // would keep the content after the original name is replaced.
    if (::lstat(copy.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      return copy;
    }
  }
  std::filesystem::path target = aside_name(path);
  // AT_SYMLINK_FOLLOW links the file behind a symbolic link rather than the link itself. Hard
  // links cannot cross file systems, so a settings file linked to another one ends in the error
  // below.
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  return target;
}

// Covers the top-level values and every account, because the active account's paths exist in both
// places and must keep the same form.
void normalize_all(Settings& s) {
  s.sync_root = normalize_path(s.sync_root);
  for (SyncMapping& m : s.mappings) m.local_path = normalize_path(m.local_path);
  for (AccountSettings& a : s.accounts) {
    a.sync_root = normalize_path(a.sync_root);
    for (SyncMapping& m : a.mappings) m.local_path = normalize_path(m.local_path);
  }
}

}  // namespace

void decode_json(json::Reader& r, SyncMapping& v) {
  json::record(r, "SyncMapping",
               {json::required("id", v.id), json::optional("folder_id", v.folder_id),
                json::optional("folder_display_path", v.folder_display_path),
                json::field_with<read_path>("local_path", json::Presence::kRequired, v.local_path),
                json::defaulted("include_subfolders", v.include_subfolders),
                json::defaulted("enabled", v.enabled),
                json::defaulted("excluded_folder_ids", v.excluded_folder_ids),
                json::defaulted("excluded_local_paths", v.excluded_local_paths)});
}

void decode_json(json::Reader& r, AccountSettings& v) {
  json::record(r, "AccountSettings",
               {json::required("id", v.id), json::required("label", v.label),
                json::required("api_base_url", v.api_base_url),
                json::field_with<read_path>("sync_root", json::Presence::kRequired, v.sync_root),
                json::defaulted("poll_interval_secs", v.poll_interval_secs),
                json::defaulted("mappings", v.mappings), json::optional("web_domain", v.web_domain),
                json::defaulted("paused", v.paused)});
}

void decode_json(json::Reader& r, Settings& v) {
  // The file holds an object; the array form of records is not a settings file.
  if (r.peek() == json::Kind::kArray) {
    r.fail_type("struct Settings");
    return;
  }
  json::record(
      r, "Settings",
      {json::required("api_base_url", v.api_base_url),
       json::field_with<read_path>("sync_root", json::Presence::kDefault, v.sync_root),
       json::required("poll_interval_secs", v.poll_interval_secs),
       json::required("paused", v.paused), json::defaulted("mappings", v.mappings),
       json::optional("web_domain", v.web_domain),
       json::defaulted("windows_legacy_mirror_dehydrated", v.windows_legacy_mirror_dehydrated),
       json::defaulted("accounts", v.accounts),
       json::optional("active_account", v.active_account)});
}

std::expected<Settings, json::DecodeError> Settings::decode(std::string_view text) {
  // A byte-order mark is valid UTF-8 and so passes the check in `load`, but it is not part of the
  // JSON and must go before decoding.
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  return json::decode<Settings>(text);
}

// Each branch below leaves `settings` either decoded or at the defaults, so the completing steps
// after them need not know which one ran.
Settings load() {
  const std::filesystem::path path = settings_file_path();
  Settings settings;
  auto text = read_regular_file(path, /*follow_symlinks=*/true);
  if (!text) {
    settings = Settings::defaults();
    // Two levels of result: an empty optional means there was nothing to keep, as on a first start
    // without a file, and logs nothing; otherwise the inner result tells whether the link was
    // made.
    if (auto copy = link_aside(path, text.error())) {
      if (*copy) {
        kLog.warn("settings.json could not be read — starting with DEFAULTS; it was kept aside",
                  {{"path", path.string()}, {"copy", (*copy)->string()}});
      } else {
        kLog.warn("settings.json could not be read and could not be kept aside",
                  {{"path", path.string()}, {"error", copy->error().full_message()}});
      }
    }
  } else if (!utf8::valid(*text)) {
    settings = Settings::defaults();
    // The text is kept as read, including any byte-order mark, so the copy matches the file byte
    // for byte.
    auto copy = keep_aside(path, *text);
    if (copy) {
      kLog.warn("settings.json is not valid UTF-8 — starting with DEFAULTS; a copy was kept",
                {{"path", path.string()}, {"copy", copy->string()}});
    } else {
      kLog.warn("settings.json is not valid UTF-8 and no copy could be kept",
                {{"path", path.string()}, {"error", copy.error().full_message()}});
    }
  } else if (auto decoded = Settings::decode(*text)) {
    settings = std::move(*decoded);
  } else {
    settings = Settings::defaults();
    auto copy = keep_aside(path, *text);
    std::string message = "settings.json could not be parsed (" + decoded.error().to_string() +
                          ") — starting with DEFAULTS. The existing file is left untouched; fix it "
                          "rather than re-pairing.";
    if (copy) {
      kLog.error(message, {{"path", path.string()}, {"copy", copy->string()}});
    } else {
      kLog.error(message, {{"path", path.string()}});
      kLog.warn("could not keep a copy of the unreadable settings file",
                {{"path", path.string()}, {"error", copy.error().full_message()}});
    }
  }

  // Must come before the first account is built, because that account takes over the top-level
  // mappings, which would otherwise still be empty.
  ensure_default_mapping(settings);
  // A file with only top-level values becomes a file with one account: its values move into the
  // new account, and the label is the host of its server address.
  if (settings.accounts.empty()) {
    AccountSettings primary;
    primary.id = std::string(kPrimaryAccountId);
    primary.label = url_host(settings.api_base_url);
    primary.api_base_url = settings.api_base_url;
    primary.sync_root = settings.sync_root;
    primary.mappings = settings.mappings;
    primary.web_domain = settings.web_domain;
    primary.poll_interval_secs = settings.poll_interval_secs;
    primary.paused = settings.paused;
    settings.accounts.push_back(std::move(primary));
  }
  bool active_found = false;
  if (settings.active_account) {
    for (const AccountSettings& a : settings.accounts) {
      active_found = active_found || a.id == *settings.active_account;
    }
  }
  // Covers both a missing active account and an id that matches no account. The list has at least
  // one entry here because of the step above.
  if (!active_found) settings.active_account = settings.accounts.front().id;
  // From here on the account's values replace those read from the top level of the file, so where
  // the two differ, the account wins.
  load_active_account(settings);
  // Comes last so that the paths just copied from the account are normalised too.
  normalize_all(settings);
  return settings;
}

}  // namespace app::settings
