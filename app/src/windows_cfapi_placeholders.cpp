// Placeholder creation and refresh.
#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "ovra_core/naming.h"
#include "ovra_state/store.h"
#include "platform/platform_error.h"
#include "utf8.h"
#include "windows_cfapi_internal.h"

namespace app::windows_cfapi {
namespace {

using detail::kLog;

constexpr uint64_t kPlaceholderIgnoreSecs = 60;

std::mutex g_counts_mu;
// Folder and item counts of the latest pass in this process, whatever its account; guarded by
// g_counts_mu.
std::pair<std::size_t, std::size_t> g_last_pass_counts{0, 0};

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

std::chrono::system_clock::time_point from_unix(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

// Makes the next sync_placeholders do a full pass unless the store is empty, since 0 and 0 are
// also the counts of an empty store.
void forget_last_pass_counts() {
  std::lock_guard lock(g_counts_mu);
  g_last_pass_counts = {0, 0};
}

// Names the whole batch, drops what the directory already holds, then creates the rest. Returns
// how many were really created, which can be fewer than asked for; zero is a success.
Result<uint64_t> create_placeholders(const fs::path& dir, std::span<const std::string> folder_names,
                                     std::vector<PlaceholderSpec> specs, IgnoreSet& ignore) {
  std::vector<ovra_core::naming::NamedItem> named;
  named.reserve(specs.size());
  for (const auto& s : specs) named.emplace_back(s.ulid, s.name);
  // Names are settled over the full batch before existing files are filtered out: with two items
  // called a.txt, the second needs its own name even when the first is already on disk.
  auto unique = ovra_core::naming::assign_unique_names(folder_names, named);
  for (std::size_t i = 0; i < specs.size(); ++i) specs[i].name = std::move(unique[i]);

  // Lower-cased, as are the names looked up in it, so Report.txt on disk also blocks report.txt.
  std::unordered_set<std::string> present;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    present.insert(ovra_core::naming::to_lower(name_text(it->path())));
  }
  std::erase_if(specs, [&](const PlaceholderSpec& s) {
    return present.contains(ovra_core::naming::to_lower(s.name));
  });
  if (specs.empty()) return uint64_t{0};

  // Registered before the first file is made; doing it afterwards would leave a gap in which the
  // new paths are not yet ignored.
  ignore.ignore(dir, kPlaceholderIgnoreSecs);
  for (const auto& s : specs) ignore.ignore(dir / s.name, kPlaceholderIgnoreSecs);

  std::vector<platform::PlaceholderCreateInfo> infos;
  infos.reserve(specs.size());
  for (const auto& s : specs) {
    platform::PlaceholderCreateInfo info;
    info.relative_name = s.name;
    info.size = s.size;
    info.last_write_time = from_unix(s.mtime_unix);
    info.last_access_time = info.last_write_time;
    info.identity = s.ulid;
    info.mark_in_sync = true;
    // Not the success value, so an entry that the platform call leaves untouched is not counted
    // below.
    info.result = -1;
    infos.push_back(std::move(info));
  }
  auto created = platform::create_placeholders(dir, infos);
  // EEXIST is tolerated, since a file may have appeared after the directory was listed; the other
  // entries are still counted by their own result.
  if (!created && platform::error_code(created.error()) != EEXIST) {
    return ovra_core::fail("CfCreatePlaceholders in " + dir.string() + ": " +
                           describe_error(created.error()));
  }
  const auto count = static_cast<uint64_t>(
      std::count_if(infos.begin(), infos.end(), [](const auto& info) { return info.result == 0; }));
  if (count > 0) kLog.debug("placeholders created", {{"dir", dir.string()}, {"count", count}});
  return count;
}

// Lays out folders and placeholders for one account from its store. A pass whose folder and item
// counts equal the last recorded ones does no file work and returns 0: with 3 folders and 10 items
// twice in a row, the second call stops early.
Result<uint64_t> sync_placeholders(const std::shared_ptr<AppContext>& app,
                                   std::string_view account_id) {
  auto runtime = detail::running_account(*app, account_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const ovra_state::Store store = runtime->store;
  const std::shared_ptr<IgnoreSet> ignore = runtime->engine.ignore;

  auto folders = ovra_state::store::list_folders(store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto items = ovra_state::store::list_items(store);
  if (!items) return std::unexpected(std::move(items.error()));
  {
    std::lock_guard lock(g_counts_mu);
    const std::pair counts{folders->size(), items->size()};
    if (counts == g_last_pass_counts) return uint64_t{0};
    // Recorded under the same lock as the comparison, so two simultaneous calls with the same
    // counts do not both go on.
    g_last_pass_counts = counts;
  }

  // A parent's path is shorter than its child's, so parents come first; equal lengths keep the
  // store's order.
  std::stable_sort(folders->begin(), folders->end(), [](const auto& a, const auto& b) {
    return a.local_path.size() < b.local_path.size();
  });
  std::vector<fs::path> folder_paths;
  folder_paths.reserve(folders->size());
  for (const auto& f : *folders) folder_paths.emplace_back(f.local_path);
  for (const auto& p : folder_paths) ignore->ignore(p, kPlaceholderIgnoreSecs);

  // Folder names in each parent directory, handed to create_placeholders so that files there are
  // named with the sibling folders in view.
  std::unordered_map<fs::path, std::vector<std::string>, PathHash> names_by_parent;
  for (const auto& p : folder_paths) {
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

  std::unordered_map<fs::path, std::vector<PlaceholderSpec>, PathHash> specs_by_dir;
  for (const auto& item : *items) {
    const fs::path p(item.local_path);
    if (!p.is_absolute() || !p.has_parent_path() || !p.has_filename() || p.parent_path() == p)
      continue;
    // A negative size becomes 0, since the cast alone would turn -1 into a huge number.
    specs_by_dir[p.parent_path()].push_back(
        PlaceholderSpec{item.ulid, name_text(p),
                        item.size > 0 ? static_cast<uint64_t>(item.size) : 0, item.mtime_unix});
  }

  // The file work, one directory after another.
  uint64_t sum = 0;
  for (const auto& p : folder_paths) {
    if (!p.is_absolute()) continue;  // no local place: never relative to the working directory
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) kLog.warn("cannot create folder: " + ec.message(), {{"path", p.string()}});
  }
  static const std::vector<std::string> kNoNames;
  for (auto& [dir, specs] : specs_by_dir) {
    auto names = names_by_parent.find(dir);
    auto created = create_placeholders(
        dir, names == names_by_parent.end() ? kNoNames : names->second, std::move(specs), *ignore);
    if (created) {
      sum += *created;
    } else {
      // One failed directory is logged and the others still run; it adds nothing to the sum.
      kLog.warn("placeholder batch failed: " + created.error().outermost_message(),
                {{"dir", dir.string()}});
    }
  }
  kLog.info("placeholders synced", {{"account", std::string(account_id)}, {"created", sum}});
  return sum;
}

}  // namespace app::windows_cfapi
