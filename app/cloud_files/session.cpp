// The Cloud Files session: the legacy-mirror pass, the state-database watch, and the checks the
// upload side makes before it reads a file of the sync folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/base/paths.h"
#include "app/base/tasks.h"
#include "app/cloud_files/internal.h"
#include "ovra_api/chunked.h"
#include "ovra_core/naming.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/store.h"
#include "ovra_sync/local_fs.h"
#include "platform/backing_content.h"
#include "platform/platform_error.h"
#include "platform/sync_root_connection.h"

namespace app::windows_cfapi {
namespace {

using detail::kAppLog;
using detail::kLog;

constexpr uint64_t kConvertIgnoreSecs = 60;

std::mutex g_options_mu;
SessionOptions g_options;

// Counts (converted, failed) of one conversion job.
std::pair<uint64_t, uint64_t> convert_candidates(const std::vector<LegacyCandidate>& candidates,
                                                 IgnoreSet& ignore, const std::stop_token& stop) {
  uint64_t converted = 0;
  uint64_t failed = 0;
  for (const auto& c : candidates) {
    if (stop.stop_requested()) break;
    if (auto done = dehydrate_legacy_file(c, ignore); done) {
      ++converted;
    } else {
      kLog.debug("dehydration skipped: " + done.error().outermost_message(),
                 {{"path", c.path.string()}});
      ++failed;
    }
  }
  return {converted, failed};
}

std::optional<ovra_fs::fsutil::FileTime> last_write(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ovra_fs::fsutil::FileTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

void set_session_options(SessionOptions options) {
  std::lock_guard lock(g_options_mu);
  g_options = options;
}

SessionOptions session_options() {
  std::lock_guard lock(g_options_mu);
  return g_options;
}

// ---- Upload side ----

Result<UploadSource> upload_source(const fs::path& path) {
  auto state = platform::get_placeholder_state(path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return UploadSource::kOrdinaryFile;
  // In sync, the bytes are the server's (of the placeholder's version, which may be older than
  // the server's current one): sending them back would at best change nothing.
  if ((*state)->in_sync) return UploadSource::kInSyncPlaceholder;
  if ((*state)->fully_present()) return UploadSource::kHydratedPlaceholder;
  auto available = platform::content_available(path);
  if (!available) return std::unexpected(std::move(available.error()));
  return *available ? UploadSource::kChangedPlaceholder : UploadSource::kContentMissing;
}

bool entry_exists(const fs::path& path) {
  const auto type = platform::entry_type(path);
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

namespace {

// Paths whose missing content is being fetched for their upload, each by one task at a time.
std::mutex g_upload_fetches_mu;
std::set<std::string> g_upload_fetches;

// Fetches what the file lacks underneath the mount, as a read through it would; false when the
// fetch failed. Never through the mount itself: a file of it held open when the process is killed
// keeps the process from ending.
bool fetch_whole(const fs::path& path) {
  auto opened = platform::open_content(path, platform::AbsentContent::kFetch);
  if (!opened) {
    kLog.debug("content for an upload not fetched: " + describe_error(opened.error()),
               {{"path", path.string()}});
  }
  return opened.has_value();
}

// Fetches the content a changed placeholder lacks on a task of its own, then has its upload come
// due. The sync loop must never wait for a fetch: it would hold back every other file's events and
// jobs for as long as the server takes.
void fetch_for_upload(const fs::path& path) {
  auto record = current_connection();
  if (!record || !record->app) return;
  {
    std::lock_guard lock(g_upload_fetches_mu);
    if (!g_upload_fetches.insert(path.string()).second) return;
  }
  // Forgotten when the task ends, or when it never runs.
  std::shared_ptr<void> forget(nullptr, [key = path.string()](void*) {
    std::lock_guard lock(g_upload_fetches_mu);
    g_upload_fetches.erase(key);
  });
  tasks::spawn([path, app = record->app, account = record->account_id,
                forget = std::move(forget)](std::stop_token stop) mutable {
    const bool whole = fetch_whole(path);
    forget.reset();
    if (!whole || stop.stop_requested()) return;
    if (auto runtime = detail::running_account(*app, account)) {
      ovra_sync::engine::upload_content_arrived(runtime->engine, path);
    }
  });
}

}  // namespace

bool may_upload(const fs::path& path) {
  auto source = upload_source(path);
  if (!source) return false;
  switch (*source) {
    case UploadSource::kOrdinaryFile:
    case UploadSource::kHydratedPlaceholder:
      return true;
    case UploadSource::kChangedPlaceholder:
      fetch_for_upload(path);
      return false;
    case UploadSource::kInSyncPlaceholder:
    case UploadSource::kContentMissing:
      return false;
  }
  return false;
}

std::optional<bool> placeholder_changed(const fs::path& path) {
  auto state = platform::get_placeholder_state(path);
  if (!state || !*state) return std::nullopt;
  return !(*state)->in_sync;
}

std::optional<ovra_sync::PlaceholderOf> placeholder_item(const fs::path& path) {
  auto state = platform::get_placeholder_state(path);
  if (!state || !*state || (*state)->identity.empty()) return std::nullopt;
  auto available = platform::content_available(path);
  return ovra_sync::PlaceholderOf{std::move((*state)->identity), available && *available};
}

std::optional<int64_t> placeholder_version(const fs::path& path) {
  auto state = platform::get_placeholder_state(path);
  if (!state || !*state || (*state)->version.empty()) return std::nullopt;
  const std::string& tag = (*state)->version;
  int64_t version = 0;
  const auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), version);
  if (ec != std::errc() || end != tag.data() + tag.size()) return std::nullopt;
  return version;
}

Result<std::string> detail::content_digest(const fs::path& path) {
  auto fd = open_content(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto digest = ovra_api::chunked::sha256_fd(fd->get(), path);
  if (!digest) return std::unexpected(ovra_api::to_error(std::move(digest.error())));
  return std::move(*digest);
}

Result<ovra_core::UniqueFd> open_content(const fs::path& path) {
  auto opened = platform::open_content(path, platform::AbsentContent::kFetch);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ovra_core::UniqueFd(opened->release());
}

void record_uploaded_version(const fs::path& path, const std::string& ulid, int64_t version,
                             const std::string& digest) {
  auto state = platform::get_placeholder_state(path);
  if (!state) return;
  if (!*state) {
    // A file made through the mount: as the item's placeholder the server's later versions reach
    // it. Its content counts as present and not in sync until the hash below says otherwise.
    if (auto converted =
            platform::convert_to_placeholder(path, ulid, {.version = version_tag(version)});
        !converted) {
      kLog.warn("uploaded file not made a placeholder: " + describe_error(converted.error()),
                {{"path", path.string()}});
      return;
    }
    state = platform::get_placeholder_state(path);
    if (!state || !*state) return;
  }
  if ((*state)->identity != ulid || !(*state)->fully_present()) return;
  if ((*state)->in_sync) return;
  const std::string tag = version_tag(version);
  // The stamp before the hash: a write after it is never marked as the server's.
  if (auto seen = platform::content_stamp(path)) {
    auto held = detail::content_digest(path);
    if (held && ovra_core::naming::to_lower(*held) == ovra_core::naming::to_lower(digest) &&
        platform::adopt_version(path, tag, *seen)) {
      return;
    }
  }
  if (auto tagged = platform::set_placeholder_version(path, tag); !tagged) {
    kLog.warn(
        "uploaded version not recorded with the placeholder: " + describe_error(tagged.error()),
        {{"path", path.string()}});
  }
}

bool adopt_as_placeholder(const fs::path& path, const std::string& ulid, int64_t version) {
  auto converted = platform::convert_to_placeholder(path, ulid, {.mark_in_sync = true});
  // A placeholder of another item whose bytes went up as this one (a renamed copy): it stands
  // for this item from now on, so its new versions reach it and its content is fetched from it.
  if (!converted && platform::error_code(converted.error()) == EEXIST) {
    if (auto held = placeholder_item(path); held && held->item_ulid != ulid) {
      converted = platform::reidentify_placeholder(path, ulid, version_tag(version));
      if (converted) return true;
    }
  }
  if (converted) converted = platform::set_placeholder_version(path, version_tag(version));
  if (!converted) {
    kLog.warn("local file not adopted as a placeholder: " + describe_error(converted.error()),
              {{"path", path.string()}});
    return false;
  }
  return true;
}

// ---- Legacy mirror ----

Result<void> dehydrate_legacy_file(const LegacyCandidate& candidate, IgnoreSet& ignore) {
  ignore.ignore_writes(candidate.path, kConvertIgnoreSecs);
  {
    // Closed at once: the conversion refuses files that another handle holds open.
    auto opened = platform::open_content(candidate.path, platform::AbsentContent::kRefuse);
    if (!opened) return ovra_core::fail("open: " + describe_error(opened.error()));
  }
  // The file was hashed a while ago; an edit made since must not be punched out.
  if (ovra_fs::fsutil::fingerprint_changed(candidate.fingerprint, candidate.path)) {
    // The user's edit, whose events the entry above must not hide (its report to the provider
    // may have come before the entry).
    ignore.forget(candidate.path);
    return ovra_core::fail("file changed since it was hashed");
  }
  // The version goes with the conversion: a save before the next pass rests on it, and is no
  // conflict with it.
  const std::string tag = candidate.version > 0 ? version_tag(candidate.version) : std::string();
  auto converted = platform::convert_to_placeholder(
      candidate.path, candidate.ulid, {.mark_in_sync = true, .dehydrate = true, .version = tag});
  if (converted) return {};
  auto dehydrated = platform::dehydrate_placeholder(candidate.path);
  if (dehydrated) return {};
  return ovra_core::fail("CfConvertToPlaceholder: " + describe_error(converted.error()) +
                         "; CfDehydratePlaceholder: " + describe_error(dehydrated.error()));
}

Result<LegacyDehydrationReport> dehydrate_legacy_mirror(const std::shared_ptr<AppContext>& app,
                                                        std::string_view account_id,
                                                        std::stop_token stop) {
  auto runtime = detail::running_account(*app, account_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const ovra_state::Store store = runtime->store;
  const std::shared_ptr<IgnoreSet> ignore = runtime->engine.ignore;

  auto items = ovra_state::store::list_items(store);
  if (!items) return std::unexpected(std::move(items.error()));

  std::unordered_map<std::string, uint64_t> path_count;
  path_count.reserve(items->size());
  for (const auto& item : *items) {
    if (!item.local_path.empty()) ++path_count[ovra_core::naming::to_lower(item.local_path)];
  }

  LegacyDehydrationReport report;
  std::vector<LegacyCandidate> candidates;
  for (const auto& item : *items) {
    if (stop.stop_requested()) return ovra_core::fail("stopped");
    if (item.local_path.empty()) continue;
    if (path_count[ovra_core::naming::to_lower(item.local_path)] > 1) {
      ++report.ambiguous;
      continue;
    }
    const fs::path path(item.local_path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // A file reached through a symbolic link the user put there, or a link itself, is not the
    // engine's to convert (the link is named once).
    auto dir = ovra_sync::engine::open_local_dir(runtime->engine, path.parent_path(), false);
    if (!dir ||
        !ovra_sync::engine::check_local_entry(runtime->engine, *dir, path.filename().string())) {
      continue;
    }
    // Already a placeholder lacking content (dehydrated, or hydrated in part): reading it would
    // fetch or give holes, and there is nothing to drop that is not dropped already.
    auto state = platform::get_placeholder_state(path);
    if (!state || (*state && !(*state)->fully_present())) continue;
    if (!item.sha256) {
      ++report.pending_upload;
      continue;
    }
    if (item.size < 0 || static_cast<uint64_t>(item.size) != static_cast<uint64_t>(st.st_size)) {
      ++report.pending_upload;
      continue;
    }
    const auto fingerprint = ovra_fs::fsutil::file_fingerprint(path);
    auto hash = detail::content_digest(path);
    if (!hash) {
      kLog.debug("cannot hash for dehydration: " + hash.error().outermost_message(),
                 {{"path", item.local_path}});
      ++report.failed;
      continue;
    }
    if (*hash != *item.sha256) {
      ++report.pending_upload;
      continue;
    }
    candidates.push_back({path, item.ulid, fingerprint, item.version_number});
  }

  if (!candidates.empty()) {
    auto [converted, failed] = convert_candidates(candidates, *ignore, stop);
    report.converted = converted;
    report.failed += failed;
  }
  if (stop.stop_requested()) return ovra_core::fail("stopped");
  kLog.info("legacy mirror dehydration pass", {{"account", std::string(account_id)},
                                               {"converted", report.converted},
                                               {"pending_upload", report.pending_upload},
                                               {"failed", report.failed},
                                               {"ambiguous", report.ambiguous}});
  return report;
}

}  // namespace app::windows_cfapi

namespace app::main {

using windows_cfapi::detail::kAppLog;

void run_cfapi_session(const std::string& account_id, const std::shared_ptr<AppContext>& app,
                       std::stop_token stop) {
  if (auto synced = windows_cfapi::sync_placeholders(app, account_id, stop); !synced) {
    kAppLog.warn("placeholder sync failed: " + synced.error().outermost_message(),
                 {{"account", account_id}});
  }
  if (stop.stop_requested()) return;
  auto watch = [account_id, app](std::stop_token s) { watch_state_db(account_id, app, s); };
  // A session's watch belongs to the session; one started without a session is a task alone.
  if (!windows_cfapi::detail::spawn_session_task(account_id, watch) && !stop.stop_possible()) {
    tasks::spawn(watch);
  }

  if (app->settings.write([](auto& s) { return s.windows_legacy_mirror_dehydrated; })) return;
  auto report = windows_cfapi::dehydrate_legacy_mirror(app, account_id, stop);
  if (stop.stop_requested()) return;  // a stopped pass proves nothing
  if (!report) {
    kAppLog.warn("legacy mirror dehydration failed: " + report.error().outermost_message(),
                 {{"account", account_id}});
    return;
  }
  if (report->pending_upload == 0 && report->failed == 0) {
    // Saved under the settings lock, so no other change of the settings interleaves, and only
    // while the account still runs: a reset that stopped it meanwhile keeps its settings gone.
    auto saved = app->settings.write([&](settings::Settings& s) -> ovra_core::Result<void> {
      if (!app->runtimes.read([&](const auto& map) { return map.contains(account_id); })) return {};
      s.windows_legacy_mirror_dehydrated = true;
      return s.save();
    });
    if (!saved) {
      kAppLog.warn("cannot persist the dehydration flag: " + saved.error().outermost_message());
    }
    return;
  }
  kAppLog.info("legacy mirror not fully dehydrated yet — retrying on the next start",
               {{"account", account_id},
                {"pending_upload", report->pending_upload},
                {"failed", report->failed}});
}

void watch_state_db(const std::string& account_id, const std::shared_ptr<AppContext>& app,
                    std::stop_token stop) {
  auto db = settings::state_db_path(account_id);
  if (!db) return;
  const std::filesystem::path wal = db->string() + "-wal";
  // The watch serves the connection the session was started for; it ends once that is released
  // (a later connection of the account has a watch of its own).
  std::optional<platform::ConnectionKey> serving;
  if (auto record = windows_cfapi::current_connection();
      record && record->account_id == account_id) {
    serving = record->connection_key;
  }
  auto released = [&] {
    if (!serving) return false;
    auto record = windows_cfapi::current_connection();
    return !record || record->connection_key != *serving;
  };
  const auto interval = windows_cfapi::session_options().watch_interval;
  std::optional<ovra_fs::fsutil::FileTime> remembered;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    next += interval;
    if (released()) return;
    std::optional<ovra_fs::fsutil::FileTime> newest;
    for (const auto& p : {*db, wal}) {
      if (auto t = windows_cfapi::last_write(p); t && (!newest || *t > *newest)) newest = t;
    }
    if (!newest) continue;
    if (!remembered || *newest > *remembered || windows_cfapi::placeholder_pass_pending()) {
      auto created = windows_cfapi::sync_placeholders(app, account_id, stop);
      if (!created) {
        kAppLog.debug("placeholder refresh skipped: " + created.error().outermost_message(),
                      {{"account", account_id}});
      } else if (*created > 0) {
        kAppLog.debug("placeholders refreshed", {{"account", account_id}, {"created", *created}});
      }
    }
    remembered = newest;
  }
}

}  // namespace app::main
