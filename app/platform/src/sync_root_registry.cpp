/*
 * Keeps the registered sync roots in one JSON file that several processes may use at once. A
 * change takes an exclusive lock, loads the whole list, alters it in memory and writes the whole
 * list back through a temporary file and a rename. Listing takes the same lock, because loading
 * can itself move a damaged file away. The public methods hold the lock in a local handle, so it
 * covers the load and the save that follows, and they read the entries afresh on each call.
 */
#include "platform/sync_root_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ovra_core/log.h"
#include "ovra_core/unique_fd.h"
#include "platform/platform_error.h"

namespace app::platform {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");

namespace fs = std::filesystem;
using ovra_core::UniqueFd;

// The lock sits on a neighbouring file because `save` replaces the registry by rename: a lock on
// the registry itself would stay with the old file, and another process could lock the new one at
// the same time.
ovra_core::Result<UniqueFd> lock_registry(const fs::path& file) {
  const fs::path lock_path = file.string() + ".lock";
  UniqueFd fd(::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno_error(errno, "open " + lock_path.string()));
  // Waits until the present holder lets go; a signal that interrupts the wait only starts it
  // again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error(errno, "lock " + lock_path.string()));
  }
  return fd;
}

// The keys must match those `from_json` asks for, and the enums are stored as plain numbers.
nlohmann::json to_json(const SyncRootInfo& info) {
  return {{"id", info.id},
          {"path", info.path.string()},
          {"display_name", info.display_name},
          {"icon_resource", info.icon_resource},
          {"version", info.version},
          {"hydration_policy", static_cast<std::uint32_t>(info.hydration_policy)},
          {"hydration_policy_modifier", info.hydration_policy_modifier},
          {"population_policy", static_cast<std::uint32_t>(info.population_policy)},
          {"in_sync_policy", info.in_sync_policy}};
}

// `at` and `get` throw on a missing key or a wrong type. `load` catches that, so one bad entry
// makes the whole file count as damaged.
SyncRootInfo from_json(const nlohmann::json& j) {
  SyncRootInfo info;
  info.id = j.at("id").get<std::string>();
  info.path = j.at("path").get<std::string>();
  info.display_name = j.at("display_name").get<std::string>();
  info.icon_resource = j.at("icon_resource").get<std::string>();
  info.version = j.at("version").get<std::string>();
  info.hydration_policy =
      static_cast<HydrationPolicy>(j.at("hydration_policy").get<std::uint32_t>());
  info.hydration_policy_modifier = j.at("hydration_policy_modifier").get<std::uint32_t>();
  info.population_policy =
      static_cast<PopulationPolicy>(j.at("population_policy").get<std::uint32_t>());
  info.in_sync_policy = j.at("in_sync_policy").get<std::uint32_t>();
  return info;
}

// Reads the entries; the caller holds the lock. A damaged file is set aside.
ovra_core::Result<std::vector<SyncRootInfo>> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A registry not yet written is an empty one, which lets the first registration through; other
    // open failures are reported.
    if (errno == ENOENT || !fs::exists(file)) return std::vector<SyncRootInfo>();
    return std::unexpected(errno_error(errno, "read " + file.string()));
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto j = nlohmann::json::parse(text.str());
    std::vector<SyncRootInfo> out;
    for (const auto& entry : j.at("sync_roots")) out.push_back(from_json(entry));
    return out;
  } catch (const nlohmann::json::exception& e) {
    const fs::path aside = file.string() + ".corrupt";
    std::error_code ec;
    // The outcome is ignored: the caller gets an empty list whether or not the file could be
    // moved.
    fs::rename(file, aside, ec);
    kLog.warn("sync-root registry unreadable, starting empty",
              {{"file", file.string()}, {"error", std::string_view(e.what())}});
    return std::vector<SyncRootInfo>();
  }
}

// The caller must hold the lock, since the temporary name is fixed and two savers would write into
// the same file. The registry is replaced only once the new text is complete, so an earlier
// failure leaves the old one as it was.
ovra_core::Result<void> save(const fs::path& file, const std::vector<SyncRootInfo>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  const std::string text = nlohmann::json{{"sync_roots", list}}.dump(2) + "\n";
  const fs::path tmp = file.string() + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno_error(errno, "write " + tmp.string()));
  std::size_t done = 0;
  // A write may take less than it was given: if 100 of 300 bytes are taken, the next round starts
  // at byte 100 with 200 left.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, "write " + tmp.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the registry's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno, "write " + tmp.string()));
  fd.reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return std::unexpected(errno_error(errno, "replace " + file.string()));
  }
  // The rename itself must reach the disk, or a crash could bring back the previous registry.
  UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

// Gives the absolute path with symbolic links resolved. Stored roots and looked-up folders both
// pass through here, which is what lets `inside` compare them as paths without touching the disk.
ovra_core::Result<fs::path> existing_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno_error(errno, folder.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ENOTDIR, folder.string()));
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(errno_error(ec.value(), folder.string()));
  return canonical;
}

// With root /a/b, folder /a/b gives "." and /a/b/c gives "c", both inside; /a/bc gives "../bc" and
// is outside.
bool inside(const fs::path& folder, const fs::path& root) {
  const auto rel = folder.lexically_relative(root);
  if (rel.empty()) return false;
  const std::string text = rel.string();
  // The slash matters: a child whose name merely begins with two dots, such as "..x", is still
  // inside.
  return text != ".." && !text.starts_with("../");
}

}  // namespace

// The real user id in decimal, so user 1000 gives "1000".
std::string current_user_sid() { return std::to_string(::getuid()); }

SyncRootRegistry::SyncRootRegistry(fs::path data_dir)
    : dir_(std::move(data_dir)), file_(dir_ / "sync-roots.json") {}

ovra_core::Result<void> SyncRootRegistry::register_sync_root(const SyncRootInfo& info) {
  // Checked before anything is created or locked, so a bad folder leaves no trace.
  auto folder = existing_folder(info.path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  // The application data folder is the user's alone (it holds tokens and cookies too).
  if (fs::create_directories(dir_, ec)) ::chmod(dir_.c_str(), 0700);
  if (ec) return std::unexpected(errno_error(ec.value(), "create " + dir_.string()));
  auto lock = lock_registry(file_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load(file_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  SyncRootInfo stored = info;
  stored.path = *folder;
  // An id appears once: registering it again replaces the old entry and puts the new one at the
  // end.
  std::erase_if(*entries, [&](const SyncRootInfo& e) { return e.id == info.id; });
  entries->push_back(std::move(stored));
  return save(file_, *entries);
}

ovra_core::Result<void> SyncRootRegistry::unregister(std::string_view id) {
  // The lock file could not be created in a folder that does not exist, so this case is answered
  // first as an unknown id.
  if (!fs::exists(dir_)) return std::unexpected(platform_error(ENOENT, "sync root not registered"));
  auto lock = lock_registry(file_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load(file_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // When nothing matched, the file is not rewritten.
  if (std::erase_if(*entries, [&](const SyncRootInfo& e) { return e.id == id; }) == 0) {
    return std::unexpected(platform_error(ENOENT, "sync root not registered"));
  }
  return save(file_, *entries);
}

ovra_core::Result<std::vector<SyncRootInfo>> SyncRootRegistry::list() const {
  if (!fs::exists(dir_)) return std::vector<SyncRootInfo>();
  auto lock = lock_registry(file_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return load(file_);
}

// A folder under no root gives an empty optional, while one that does not exist is an error. The
// lock is already released when the entries are compared.
ovra_core::Result<std::optional<SyncRootInfo>> SyncRootRegistry::info_for_folder(
    const fs::path& folder) const {
  auto canonical = existing_folder(folder);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto entries = list();
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    if (inside(*canonical, e.path)) return std::optional<SyncRootInfo>(e);
  }
  return std::optional<SyncRootInfo>();
}

}  // namespace app::platform
