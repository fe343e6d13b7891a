// Placeholder creation and refresh.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "app/base/utf8.h"
#include "app/cloud_files/internal.h"
#include "ovra_api/chunked.h"
#include "ovra_core/free_memory.h"
#include "ovra_core/naming.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/local_fs.h"
#include "platform/backing_content.h"
#include "platform/platform_error.h"
#include "platform/sync_root_connection.h"

namespace app::windows_cfapi {
namespace {

using detail::kLog;

constexpr uint64_t kPlaceholderIgnoreSecs = 60;
// Passes over at least this many item rows give malloc's freed pages back afterwards.
constexpr std::size_t kTrimAfterRows = 10'000;

// What the last complete pass saw: a digest of every row that decides the local tree. Equal rows
// need no pass; a pass that had to leave work undone (a file in use) is not remembered.
std::mutex g_memo_mu;
std::optional<std::size_t> g_last_pass_digest;
bool g_pass_pending = false;
std::function<void(std::stop_token)> g_rows_read_hook;
std::function<void()> g_before_copy_named_hook;
std::function<void(const fs::path&)> g_before_version_update_hook;

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Read row by row: a pass that finds the rows unchanged holds none of them (a large account's
// rows take hundreds of megabytes at once).
Result<std::size_t> rows_digest(const ovra_state::Store& store) {
  std::hash<std::string> text;
  std::hash<int64_t> number;
  std::size_t seed = 0;
  std::size_t folders = 0;
  std::size_t items = 0;
  auto walked = ovra_state::store::for_each_folder(store, [&](const ovra_state::FolderRow& f) {
    ++folders;
    mix(seed, text(f.ulid));
    mix(seed, text(f.local_path));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  walked = ovra_state::store::for_each_item(store, [&](const ovra_state::ItemRow& i) {
    ++items;
    mix(seed, text(i.ulid));
    mix(seed, text(i.local_path));
    mix(seed, number(i.version_number));
    mix(seed, number(i.size));
    mix(seed, number(i.mtime_unix));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  mix(seed, folders * 31 + items);
  return seed;
}

struct PathHash {
  std::size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

std::string name_text(const fs::path& p) { return utf8::lossy(p.filename().string()); }

// Only A-Z folded: the comparison the two-folders warning is about.
bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A path whose entry a program just renamed away through the mount: its row still names it
// until the engine has carried the rename to the server, and making it again would leave a stray
// copy of the item (and drop the rename, its old name now being a write of ours). So is one whose
// entry another program then removed at its new place: the delete follows the rename, and a copy
// made here would outlive the item. `identity`: the item to be made here; another item's
// placeholder at the new place means that rename was carried and this is a new item at the name.
bool moved_by_user(const fs::path& path, std::string_view identity = {}) {
  auto to = platform::moved_away(path);
  if (!to) return false;
  if (platform::removed_by_user(*to)) return true;
  std::error_code ec;
  if (fs::symlink_status(*to, ec).type() == fs::file_type::not_found || ec) return false;
  if (identity.empty()) return true;
  auto there = platform::get_placeholder_state(*to);
  return !there || !*there || (*there)->identity.empty() || (*there)->identity == identity;
}

std::chrono::system_clock::time_point from_unix(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

void set_rows_read_hook_for_testing(std::function<void(std::stop_token)> hook) {
  std::lock_guard lock(g_memo_mu);
  g_rows_read_hook = std::move(hook);
}

void set_before_copy_named_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(g_memo_mu);
  g_before_copy_named_hook = std::move(hook);
}

void set_before_version_update_hook_for_testing(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_memo_mu);
  g_before_version_update_hook = std::move(hook);
}

void forget_last_pass_counts() {
  std::lock_guard lock(g_memo_mu);
  g_last_pass_digest.reset();
  g_pass_pending = false;
}

bool placeholder_pass_pending() {
  std::lock_guard lock(g_memo_mu);
  return g_pass_pending;
}

std::string version_tag(int64_t version_number) { return std::to_string(version_number); }

namespace {

void run_before_version_update_hook(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_memo_mu);
    hook = g_before_version_update_hook;
  }
  if (hook) hook(path);
}

void run_before_copy_named_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_memo_mu);
    hook = g_before_copy_named_hook;
  }
  if (hook) hook();
}

// Downloads the item's current content as `target` (which must not exist): into an unnamed file
// of its folder underneath the mount, reached without following any link, which gets the name
// only once complete and checked, never replacing what is there (a save made at that name
// meanwhile stays). The reply must be of `row`'s version, size and, where announced, digest.
Result<void> download_copy(const ovra_api::ApiClient& api, IgnoreSet& ignore,
                           const ovra_state::ItemRow& row, const fs::path& target) {
  auto response = ovra_api::client::download_item(api, row.ulid, 0);
  if (!response) return std::unexpected(ovra_api::to_error(std::move(response.error())));
  if (auto v = response->header("x-version-number"); v && *v != version_tag(row.version_number)) {
    return ovra_core::fail("server sent version " + *v + " instead of " +
                           version_tag(row.version_number));
  }
  ignore.ignore_writes(target, kPlaceholderIgnoreSecs);
  auto made = platform::create_content(target.parent_path());
  if (!made) return std::unexpected(std::move(made.error()));
  const int out = made->file.fd();
  std::vector<char> chunk(256 * 1024);
  uint64_t total = 0;
  while (true) {
    auto n = response->read(chunk);
    if (!n) return ovra_core::fail("download: " + n.error().message());
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t w = ::write(out, chunk.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return ovra_core::fail("write " + target.string() + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(w);
    }
    total += *n;
  }
  if (::fsync(out) != 0) return ovra_core::fail("sync " + target.string());
  if (row.size >= 0 && total != static_cast<uint64_t>(row.size)) {
    return ovra_core::fail("download size mismatch: got " + std::to_string(total) +
                           " bytes, expected " + std::to_string(row.size));
  }
  if (auto announced = response->header("x-content-sha256")) {
    auto digest = ovra_api::chunked::sha256_fd(out, target);
    if (!digest ||
        ovra_core::naming::to_lower(*digest) != ovra_core::naming::to_lower(*announced)) {
      return ovra_core::fail("downloaded content does not match the server's SHA-256");
    }
  }
  run_before_copy_named_hook();
  if (auto named = platform::name_content(*made, name_text(target)); !named) {
    if (platform::error_code(named.error()) == EEXIST) {
      return ovra_core::fail("conflict copy exists: " + target.string());
    }
    return std::unexpected(std::move(named.error()));
  }
  return {};
}

// Whether `digest` (of a locally changed file) is the content of `row`'s version: the digest the
// row records (this program's own upload made that version), or the server's digest of it. None
// when the server could not be asked.
std::optional<bool> holds_row_version(const ovra_api::ApiClient& api,
                                      const ovra_state::ItemRow& row, const std::string& digest) {
  const std::string mine = ovra_core::naming::to_lower(digest);
  if (row.sha256 && ovra_core::naming::to_lower(*row.sha256) == mine) return true;
  auto versions = ovra_api::client::list_versions(api, row.ulid);
  if (!versions) return std::nullopt;
  return std::any_of(versions->begin(), versions->end(), [&](const ovra_api::ItemVersion& v) {
    return v.version_number == row.version_number && ovra_core::naming::to_lower(v.sha256) == mine;
  });
}

// Whether `digest` (of a locally changed file) is the content of the version `tag` it was marked
// with: then it was touched, never changed (a rename while nothing was mounted moves the change
// time, which a rewrite that put the times back would move too). False when the server could not
// be asked.
bool holds_own_version(const ovra_api::ApiClient& api, const ovra_state::ItemRow& row,
                       const std::string& tag, const std::string& digest) {
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), number);
  if (ec != std::errc() || end != tag.data() + tag.size() || number == row.version_number) {
    return false;
  }
  auto versions = ovra_api::client::list_versions(api, row.ulid);
  if (!versions) return false;
  const std::string mine = ovra_core::naming::to_lower(digest);
  return std::any_of(versions->begin(), versions->end(), [&](const ovra_api::ItemVersion& v) {
    return v.version_number == number && ovra_core::naming::to_lower(v.sha256) == mine;
  });
}

// Moves the locally changed file at `path` to `copy` and makes a placeholder of `row`'s version
// where it was; the conflict is recorded with the user's file.
Result<VersionFollow> set_aside_for_server(const ovra_state::Store& store, IgnoreSet& ignore,
                                           const ovra_state::ItemRow& row, const fs::path& path,
                                           const fs::path& copy) {
  ignore.ignore(copy, kPlaceholderIgnoreSecs);
  ignore.ignore_writes(path, kPlaceholderIgnoreSecs);
  auto moved = platform::set_aside_changed_placeholder(path, copy);
  if (!moved) {
    if (platform::error_code(moved.error()) == platform::kErrInUse) return VersionFollow::kInUse;
    return std::unexpected(std::move(moved.error()));
  }
  platform::PlaceholderCreateInfo info;
  info.relative_name = name_text(path);
  info.size = row.size > 0 ? static_cast<uint64_t>(row.size) : 0;
  info.last_write_time = from_unix(row.mtime_unix);
  info.last_access_time = info.last_write_time;
  info.identity = row.ulid;
  info.version = version_tag(row.version_number);
  info.mark_in_sync = true;
  auto created = platform::create_placeholders(path.parent_path(), std::span(&info, 1));
  (void)ovra_state::store::add_conflict(store, row.ulid, name_text(copy), std::nullopt,
                                        copy.string());
  kLog.warn(
      "the server has a new version of a locally changed file whose own version is gone — "
      "keeping the local file under the conflict name",
      {{"path", row.local_path}, {"copy", copy.string()}});
  if (!created) return std::unexpected(std::move(created.error()));
  return VersionFollow::kConflict;
}

// The placeholder at `row`'s path, when it stands for the row's item at another version than the
// row's and the row as it stands now is still `row`; else what the pass reports for it (skipped:
// no placeholder of this item there; current; waiting: the row has moved on since the pass read
// it, as a read that fetched a newer version or an upload that recorded its result does).
Result<std::variant<VersionFollow, platform::PlaceholderState>> placeholder_to_follow(
    const ovra_state::Store& store, const ovra_state::ItemRow& row, const fs::path& path) {
  if (row.local_path.empty() || !path.is_absolute()) return VersionFollow::kSkipped;
  auto state = platform::get_placeholder_state(path);
  if (!state) {
    if (platform::error_code(state.error()) == ENOENT) return VersionFollow::kSkipped;
    return std::unexpected(std::move(state.error()));
  }
  if (!*state || (*state)->identity != row.ulid) return VersionFollow::kSkipped;
  if ((*state)->version == version_tag(row.version_number)) return VersionFollow::kCurrent;
  // Only the row as it stands is followed: an older one would drop the newer content for the old
  // version's.
  auto stored = ovra_state::store::get_item(store, row.ulid);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return VersionFollow::kSkipped;
  if ((*stored)->local_path != row.local_path || (*stored)->version_number != row.version_number) {
    return VersionFollow::kWaiting;
  }
  return std::move(**state);
}

// Moves a placeholder in sync on to `row`'s version. None when it was edited meanwhile: a local
// change after all, whose events the ignore entry must not hide as this update's (the edit's own
// report to the provider may have come before it).
Result<std::optional<VersionFollow>> update_in_sync(IgnoreSet& ignore,
                                                    const ovra_state::ItemRow& row,
                                                    const fs::path& path,
                                                    const platform::PlaceholderState& state) {
  run_before_version_update_hook(path);
  ignore.ignore_writes(path, kPlaceholderIgnoreSecs);
  platform::PlaceholderUpdate update;
  update.identity = row.ulid;
  update.version = version_tag(row.version_number);
  update.size = row.size > 0 ? static_cast<uint64_t>(row.size) : 0;
  update.last_write_time = from_unix(row.mtime_unix);
  auto updated = platform::update_placeholder(path, update, state.version);
  if (updated) {
    kLog.debug("placeholder follows the server's version",
               {{"path", row.local_path}, {"version", row.version_number}});
    return VersionFollow::kUpdated;
  }
  const int code = platform::error_code(updated.error());
  if (code == platform::kErrInUse) return VersionFollow::kInUse;
  if (code != platform::kErrNotInSync) return std::unexpected(std::move(updated.error()));
  ignore.forget(path);
  return std::nullopt;
}

// What following the server's version does to a placeholder changed locally.
struct ChangedFollow {
  enum class Action {
    kReport,    // nothing now: `outcome` says why
    kAdopt,     // its bytes are the row's version: it becomes that version's placeholder
    kRemark,    // its bytes are still its own version's: marked so again, it follows the row's
    kSetAside,  // it lacks content: the user's file goes aside, the server's version takes its
                // place
    kKeepBoth,  // the server's version goes beside it under the conflict name
  };
  Action action = Action::kReport;
  VersionFollow outcome = VersionFollow::kWaiting;
  platform::ContentStamp seen{};  // kAdopt: the stamp its bytes were hashed at (or newer)
};

// Decides what becomes of a placeholder changed locally when the server has a newer version. This
// program's upload of it, whose answer a stop may have cut off, may have made that version of
// these very bytes: the upload job finds out from the stored session, and until then the file is
// nobody's conflict. A change the server's version already holds (its own upload, or the same
// bytes saved elsewhere) makes the file that version's placeholder instead of a conflict with
// itself; bytes that cannot be hashed now are not taken for different.
Result<ChangedFollow> decide_changed(const ovra_api::ApiClient& api, const ovra_state::Store& store,
                                     const ovra_state::ItemRow& row, const fs::path& path,
                                     const platform::PlaceholderState& state) {
  const auto report = [](VersionFollow outcome) {
    return ChangedFollow{ChangedFollow::Action::kReport, outcome, {}};
  };
  auto session = ovra_state::store::get_upload_session(store, row.local_path);
  if (!session) return std::unexpected(std::move(session.error()));
  if (*session) {
    kLog.debug("locally changed placeholder has an upload under way; the server's version waits",
               {{"path", row.local_path}});
    return report(VersionFollow::kWaiting);
  }
  // An upload that has recorded its result since the look above may have moved the row (its
  // conflict copy now holds the file). Only the row as it stands is followed.
  auto stored = ovra_state::store::get_item(store, row.ulid);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return report(VersionFollow::kSkipped);
  if ((*stored)->local_path != row.local_path || (*stored)->version_number != row.version_number) {
    return report(VersionFollow::kWaiting);
  }
  if (!state.fully_present()) return ChangedFollow{ChangedFollow::Action::kSetAside, {}, {}};
  // The size and time first: the bytes hashed are of this stamp or newer.
  auto seen = platform::content_stamp(path);
  if (!seen) {
    if (platform::error_code(seen.error()) == ENOENT) return report(VersionFollow::kSkipped);
    return std::unexpected(std::move(seen.error()));
  }
  auto digest = detail::content_digest(path);
  if (!digest) {
    // Unknown is not different: a copy made on a guess would stand beside a file that may well
    // be the server's version.
    kLog.debug(
        "locally changed placeholder cannot be hashed now: " + digest.error().outermost_message(),
        {{"path", row.local_path}});
    return report(VersionFollow::kWaiting);
  }
  const std::optional<bool> held = holds_row_version(api, row, *digest);
  if (!held) return report(VersionFollow::kWaiting);
  if (*held) return ChangedFollow{ChangedFollow::Action::kAdopt, {}, *seen};
  if (holds_own_version(api, row, state.version, *digest)) {
    return ChangedFollow{ChangedFollow::Action::kRemark, {}, *seen};
  }
  return ChangedFollow{ChangedFollow::Action::kKeepBoth, {}, {}};
}

// Carries out `decision` for the placeholder changed locally at `path`.
Result<VersionFollow> apply_changed(const ovra_api::ApiClient& api, const ovra_state::Store& store,
                                    IgnoreSet& ignore, const ovra_state::ItemRow& row,
                                    const fs::path& path, const ChangedFollow& decision) {
  const std::string tag = version_tag(row.version_number);
  if (decision.action == ChangedFollow::Action::kReport) return decision.outcome;
  if (decision.action == ChangedFollow::Action::kAdopt) {
    // Marked only if unchanged since it was stamped, checked where the mark is set: a write
    // while or after it was hashed stays a local change.
    auto adopted = platform::adopt_version(path, tag, decision.seen);
    if (!adopted && platform::error_code(adopted.error()) == platform::kErrNotInSync) {
      return VersionFollow::kInUse;
    }
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    kLog.debug("locally changed placeholder holds the server's version",
               {{"path", row.local_path}, {"version", row.version_number}});
    return VersionFollow::kUpdated;
  }
  if (decision.action == ChangedFollow::Action::kRemark) {
    auto state = platform::get_placeholder_state(path);
    if (!state) return std::unexpected(std::move(state.error()));
    if (!*state) return VersionFollow::kSkipped;
    auto marked = platform::adopt_version(path, (*state)->version, decision.seen);
    if (!marked && platform::error_code(marked.error()) == platform::kErrNotInSync) {
      return VersionFollow::kInUse;
    }
    if (!marked) return std::unexpected(std::move(marked.error()));
    auto again = platform::get_placeholder_state(path);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return VersionFollow::kSkipped;
    kLog.debug("locally touched placeholder still holds its own version",
               {{"path", row.local_path}, {"version", (*again)->version}});
    auto updated = update_in_sync(ignore, row, path, **again);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return updated->value_or(VersionFollow::kInUse);
  }
  const std::string copy_name = ovra_core::naming::conflict_name(name_text(path), row.ulid);
  const fs::path copy = path.parent_path() / copy_name;
  // Local changes the server never saw, in a file lacking content of a version the server no
  // longer serves: the user's file goes under the conflict name as it is, and the server's
  // version takes its place.
  if (decision.action == ChangedFollow::Action::kSetAside) {
    return set_aside_for_server(store, ignore, row, path, copy);
  }
  // Local changes the server never saw: they stay, and the server's version goes beside them.
  std::error_code ec;
  if (!fs::exists(copy, ec)) {
    if (auto copied = download_copy(api, ignore, row, copy); !copied)
      return std::unexpected(std::move(copied.error()));
  }
  (void)ovra_state::store::add_conflict(store, row.ulid, copy_name, std::nullopt, copy.string());
  if (auto tagged = platform::set_placeholder_version(path, tag); !tagged) {
    return std::unexpected(std::move(tagged.error()));
  }
  kLog.warn("the server has a new version of a locally changed file — keeping both",
            {{"path", row.local_path}, {"copy", copy.string()}});
  return VersionFollow::kConflict;
}

}  // namespace

Result<VersionFollow> follow_version(const ovra_api::ApiClient& api, const ovra_state::Store& store,
                                     IgnoreSet& ignore, const ovra_state::ItemRow& row) {
  const fs::path path(row.local_path);
  auto found = placeholder_to_follow(store, row, path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (const auto* outcome = std::get_if<VersionFollow>(&*found)) return *outcome;
  platform::PlaceholderState state = std::get<platform::PlaceholderState>(std::move(*found));
  if (state.in_sync) {
    auto updated = update_in_sync(ignore, row, path, state);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (*updated) return **updated;
    auto again = platform::get_placeholder_state(path);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return VersionFollow::kSkipped;
    state = std::move(**again);
  }
  auto decision = decide_changed(api, store, row, path, state);
  if (!decision) return std::unexpected(std::move(decision.error()));
  return apply_changed(api, store, ignore, row, path, *decision);
}

Result<uint64_t> create_placeholders(
    const fs::path& dir, std::span<const std::string> folder_names,
    std::vector<PlaceholderSpec> specs, IgnoreSet& ignore,
    const std::function<bool(const PlaceholderSpec&)>& still_wanted) {
  std::vector<ovra_core::naming::NamedItem> named;
  named.reserve(specs.size());
  for (const auto& s : specs) named.emplace_back(s.ulid, s.name);
  auto unique = ovra_core::naming::assign_unique_names(folder_names, named);
  for (std::size_t i = 0; i < specs.size(); ++i) specs[i].name = std::move(unique[i]);

  // Read underneath the mount: a pass looks at every directory with items, and through the mount
  // each listing is a handful of requests queued behind the reconcile's.
  std::unordered_set<std::string> present;
  if (auto names = platform::entry_names(dir)) {
    for (const auto& name : *names) present.insert(ovra_core::naming::to_lower(utf8::lossy(name)));
  }
  std::erase_if(specs, [&](const PlaceholderSpec& s) {
    return present.contains(ovra_core::naming::to_lower(s.name)) ||
           moved_by_user(dir / s.name, s.ulid) || (still_wanted && !still_wanted(s));
  });
  if (specs.empty()) return uint64_t{0};

  // Only what the pass writes is hidden: a user's rename or delete of the folder still counts.
  ignore.ignore_writes(dir, kPlaceholderIgnoreSecs);
  for (const auto& s : specs) ignore.ignore_writes(dir / s.name, kPlaceholderIgnoreSecs);

  std::vector<platform::PlaceholderCreateInfo> infos;
  infos.reserve(specs.size());
  for (const auto& s : specs) {
    platform::PlaceholderCreateInfo info;
    info.relative_name = s.name;
    info.size = s.size;
    info.last_write_time = from_unix(s.mtime_unix);
    info.last_access_time = info.last_write_time;
    info.identity = s.ulid;
    info.version = version_tag(s.version);
    info.mark_in_sync = true;
    info.result = -1;
    infos.push_back(std::move(info));
  }
  auto created = platform::create_placeholders(dir, infos);
  if (!created && platform::error_code(created.error()) != EEXIST) {
    return ovra_core::fail("CfCreatePlaceholders in " + dir.string() + ": " +
                           describe_error(created.error()));
  }
  const auto count = static_cast<uint64_t>(
      std::count_if(infos.begin(), infos.end(), [](const auto& info) { return info.result == 0; }));
  if (count > 0) kLog.debug("placeholders created", {{"dir", dir.string()}, {"count", count}});
  return count;
}

namespace {

// Where a pass starts from: the digest of what it works from (the rows, and the items whose
// local delete the guard holds: they get no file, the user removed it) and the tests' hook for
// once the rows are read. None when the last complete pass saw the same digest: nothing to do.
// The held deletes are read before the rows, so a pass runs again once a held delete ends in some
// other way than its row going.
struct PassStart {
  std::size_t digest = 0;
  std::function<void(std::stop_token)> rows_read_hook;
};

Result<std::optional<PassStart>> start_pass(const AccountRuntime& runtime) {
  const auto held = ovra_sync::safety::pending_deletes(runtime.engine.safety);
  auto rows = rows_digest(runtime.store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  PassStart start;
  start.digest = *rows;
  for (const auto& h : held) mix(start.digest, std::hash<std::string>{}(h.item_ulid));
  std::lock_guard lock(g_memo_mu);
  if (g_last_pass_digest == start.digest) return std::nullopt;
  start.rows_read_hook = g_rows_read_hook;
  return start;
}

// What a pass lays out, read again for the work: a change in between makes the next pass see
// other rows than the digest remembered, so it runs again rather than being skipped. Of the item
// rows only one directory's are held at a time (a large account's rows take hundreds of
// megabytes at once): the folders' paths and the directories holding items are read first.
// Texts, not paths: a path keeps each of its components besides (about 700 bytes for a folder a
// few levels down), and a large account has a hundred thousand folders.
struct PassLayout {
  std::vector<std::string> folder_paths;  // shortest first
  std::unordered_set<std::string> item_dirs;
};

Result<PassLayout> read_pass_layout(const ovra_state::Store& store) {
  PassLayout layout;
  auto walked = ovra_state::store::for_each_folder(store, [&](const ovra_state::FolderRow& f) {
    layout.folder_paths.emplace_back(f.local_path);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  walked = ovra_state::store::for_each_item(store, [&](const ovra_state::ItemRow& item) {
    const fs::path p(item.local_path);
    if (!p.is_absolute() || !p.has_parent_path() || !p.has_filename() || p.parent_path() == p)
      return;
    layout.item_dirs.insert(p.parent_path().string());
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::stable_sort(layout.folder_paths.begin(), layout.folder_paths.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return layout;
}

using NamesByParent = std::unordered_map<fs::path, std::vector<std::string>, PathHash>;

// The names of the folders in each directory, which the placeholders' names keep clear of. Two
// folders of one name (ignoring case) are said: their contents merge into one directory.
NamesByParent folder_names_by_parent(const std::vector<std::string>& folder_paths) {
  NamesByParent names_by_parent;
  for (const auto& text : folder_paths) {
    const fs::path p(text);
    if (!p.has_parent_path() || !p.has_filename() || p.parent_path() == p) continue;
    const std::string name = name_text(p);
    auto& names = names_by_parent[p.parent_path()];
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return ascii_equal_fold(n, name); })) {
      kLog.warn("two folders share this name — their contents will merge into one directory",
                {{"path", p.string()}});
    }
    names.push_back(name);
  }
  return names_by_parent;
}

// Makes the folders' missing directories, one after another, parents first. Nearly all are there
// already (the reconcile lays the folders out), which is seen underneath the mount; a missing one
// is made through it, so that the watcher learns of it, and never through a symbolic link (which
// the engine reports once). A folder without an absolute place or moved by the user is left.
void lay_out_folders(const ovra_sync::Engine& engine, const std::vector<std::string>& folder_paths,
                     std::stop_token stop) {
  for (const auto& text : folder_paths) {
    if (stop.stop_requested()) break;
    const fs::path p(text);
    if (!p.is_absolute()) continue;  // no local place: never relative to the working directory
    if (moved_by_user(p)) continue;
    if (platform::entry_type(p, false) == fs::file_type::directory) continue;
    auto made = ovra_sync::engine::open_local_dir(engine, p, /*make=*/true);
    if (!made && !ovra_sync::engine::is_link_refusal(made.error())) {
      kLog.warn("cannot create folder: " + made.error().cause_message(), {{"path", p.string()}});
    }
  }
}

// One directory's item rows, as the full list orders them; the rows of `dir` only.
Result<std::vector<ovra_state::ItemRow>> rows_in_dir(const ovra_state::Store& store,
                                                     const std::string& dir) {
  std::vector<ovra_state::ItemRow> found;
  const fs::path parent(dir);
  auto read = ovra_state::store::for_each_item_in_directory(
      store, dir, [&](const ovra_state::ItemRow& item) {
        const fs::path p(item.local_path);
        if (p.is_absolute() && p.has_filename() && p.parent_path() == parent) found.push_back(item);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return found;
}

// What placing the missing placeholders came to.
struct Placed {
  uint64_t created = 0;
  bool rows_unread = false;          // a row could not be looked at again: left for a later pass
  bool removals_unreported = false;  // a user's delete the watcher has not told the engine yet
};

// Creates the placeholders missing in the directories holding items, one directory at a time
// under the engine's placement lock. The rows were read a while ago: a file whose row went since
// (a delete on the server removes the file, then the row) must not come back, nor one whose local
// delete was queued since (the delete pass releases deletions under the same lock); each is
// looked at again under that lock. `hook` (tests) runs once, after the first directory's rows are
// read. A directory whose batch fails is said and left.
Result<Placed> place_missing(const AccountRuntime& runtime,
                             const std::unordered_set<std::string>& item_dirs,
                             const NamesByParent& names_by_parent,
                             std::function<void(std::stop_token)> hook, std::stop_token stop) {
  const ovra_state::Store& store = runtime.store;
  Placed placed;
  std::unordered_map<std::string, std::string> path_of;
  const auto still_wanted = [&](const PlaceholderSpec& s) {
    if (stop.stop_requested()) return false;
    const fs::path path(path_of[s.ulid]);
    if (ovra_sync::safety::delete_pending(runtime.engine.safety, s.ulid)) {
      platform::forget_removal(path);  // the engine has it now
      return false;
    }
    // Deleted by the user, and the watcher has not told the engine yet: a delete for the engine
    // to judge, not an item to place. Looked at again by a later pass.
    if (platform::removed_by_user(path)) {
      placed.removals_unreported = true;
      return false;
    }
    auto row = ovra_state::store::get_item(store, s.ulid);
    if (!row) {
      placed.rows_unread = true;
      return false;
    }
    return *row && (*row)->local_path == path_of[s.ulid];
  };
  static const std::vector<std::string> kNoNames;
  for (const auto& dir : item_dirs) {
    if (stop.stop_requested()) break;
    auto dir_rows = rows_in_dir(store, dir);
    if (hook) std::exchange(hook, nullptr)(stop);
    if (!dir_rows) return std::unexpected(std::move(dir_rows.error()));
    std::vector<PlaceholderSpec> specs;
    specs.reserve(dir_rows->size());
    path_of.clear();
    for (const auto& item : *dir_rows) {
      specs.push_back(PlaceholderSpec{item.ulid, name_text(fs::path(item.local_path)),
                                      item.size > 0 ? static_cast<uint64_t>(item.size) : 0,
                                      item.mtime_unix, item.version_number});
      path_of.emplace(item.ulid, item.local_path);
    }
    dir_rows = {};
    const fs::path dir_path(dir);
    auto names = names_by_parent.find(dir_path);
    const std::lock_guard placing(*runtime.engine.placement);
    auto created =
        create_placeholders(dir_path, names == names_by_parent.end() ? kNoNames : names->second,
                            std::move(specs), *runtime.engine.ignore, still_wanted);
    if (created) {
      placed.created += *created;
    } else {
      kLog.warn("placeholder batch failed: " + created.error().outermost_message(), {{"dir", dir}});
    }
  }
  return placed;
}

// What bringing the placeholders to their rows' versions came to.
struct Followed {
  bool complete = true;    // every placeholder follows its row, or will need no later pass
  bool conflicts = false;  // a conflict was recorded
  std::size_t rows_seen = 0;
};

// Existing placeholders follow their rows' versions, one directory's rows at a time. A symbolic
// link at an item's place is the user's, left alone (and named once). One that cannot follow now
// (in use, waiting for an upload, or failed) leaves the pass incomplete.
Result<Followed> follow_versions(const AccountRuntime& runtime,
                                 const std::unordered_set<std::string>& item_dirs,
                                 std::stop_token stop) {
  Followed followed;
  for (const auto& dir : item_dirs) {
    if (stop.stop_requested()) break;
    auto dir_rows = rows_in_dir(runtime.store, dir);
    if (!dir_rows) return std::unexpected(std::move(dir_rows.error()));
    followed.rows_seen += dir_rows->size();
    for (const auto& item : *dir_rows) {
      if (stop.stop_requested()) break;
      if (platform::entry_type(fs::path(item.local_path), false) == fs::file_type::symlink) {
        ovra_sync::engine::report_link(runtime.engine, item.local_path);
        continue;
      }
      auto outcome = follow_version(runtime.api, runtime.store, *runtime.engine.ignore, item);
      if (!outcome) {
        followed.complete = false;
        kLog.warn("placeholder not brought to the server's version: " +
                      outcome.error().outermost_message(),
                  {{"path", item.local_path}});
        continue;
      }
      if (*outcome == VersionFollow::kInUse || *outcome == VersionFollow::kWaiting) {
        kLog.debug("placeholder in use; the server's version follows later",
                   {{"path", item.local_path}});
        followed.complete = false;
      }
      if (*outcome == VersionFollow::kConflict) followed.conflicts = true;
    }
  }
  return followed;
}

}  // namespace

Result<uint64_t> sync_placeholders(const std::shared_ptr<AppContext>& app,
                                   std::string_view account_id, std::stop_token stop) {
  auto runtime = detail::running_account(*app, account_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // A folder moved while the program was stopped still has its old place in the rows until the
  // engine's start has looked for it: the pass waits for that (and is due again meanwhile).
  if (!runtime->looked_at_start->load()) {
    std::lock_guard lock(g_memo_mu);
    g_pass_pending = true;
    return uint64_t{0};
  }
  auto start = start_pass(*runtime);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!*start) return uint64_t{0};

  auto layout = read_pass_layout(runtime->store);
  if (!layout) return std::unexpected(std::move(layout.error()));
  for (const auto& p : layout->folder_paths) {
    runtime->engine.ignore->ignore_writes(p, kPlaceholderIgnoreSecs);
  }
  NamesByParent names_by_parent = folder_names_by_parent(layout->folder_paths);
  lay_out_folders(runtime->engine, layout->folder_paths, stop);
  layout->folder_paths = {};

  // A directory reached through a symbolic link gets no placeholders and no version updates: the
  // link is left alone and said once, not once a pass.
  std::erase_if(layout->item_dirs, [&](const std::string& dir) {
    if (stop.stop_requested()) return true;
    auto reached =
        ovra_sync::engine::open_local_dir(runtime->engine, fs::path(dir), /*make=*/false);
    return !reached && ovra_sync::engine::is_link_refusal(reached.error());
  });
  auto placed = place_missing(*runtime, layout->item_dirs, names_by_parent,
                              std::move((*start)->rows_read_hook), stop);
  if (!placed) return std::unexpected(std::move(placed.error()));
  names_by_parent = {};

  auto followed = follow_versions(*runtime, layout->item_dirs, stop);
  if (!followed) return std::unexpected(std::move(followed.error()));
  if (followed->conflicts) ovra_sync::engine::refresh_open_conflicts(runtime->engine);
  // Rows left out by a stop, or looked at again in vain, leave the pass to be run again.
  const bool complete = followed->complete && !placed->rows_unread &&
                        !placed->removals_unreported && !stop.stop_requested();
  {
    std::lock_guard lock(g_memo_mu);
    if (complete) g_last_pass_digest = (*start)->digest;
    g_pass_pending = !complete;
  }
  // A pass over a large account freed about as much as it went through: given back, or the idle
  // client stays as large as its largest pass. Small passes (most of them) leave malloc alone.
  if (followed->rows_seen >= kTrimAfterRows) ovra_core::return_freed_memory();
  kLog.info("placeholders synced",
            {{"account", std::string(account_id)}, {"created", placed->created}});
  return placed->created;
}

}  // namespace app::windows_cfapi
