// The registry of sync roots: which folders this user has registered with which settings.
//
// The registry is one JSON file, "sync-roots.json", in the application data folder given to the
// constructor. It is written atomically (temporary file and rename, mode 0600) under an advisory
// lock on "sync-roots.json.lock", so processes may share it. A file that cannot be parsed is moved
// aside to "sync-roots.json.corrupt" (with a warning) and the registry starts empty: every entry is
// registered again at each connect.
//
// Thread safety: a registry object may be used from several threads; reads and writes of the file
// are serialised by the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra_core/error.h"

namespace app::platform {

// Values of the registration settings, numbered as the registration records them.
enum class HydrationPolicy : std::uint32_t {
  kPartial = 0,
  kProgressive = 1,
  kFull = 2,
  kAlwaysFull = 3
};
inline constexpr std::uint32_t kHydrationModifierNone = 0;
inline constexpr std::uint32_t kHydrationModifierAutoDehydrationAllowed = 4;
enum class PopulationPolicy : std::uint32_t { kFull = 1, kAlwaysFull = 2 };
inline constexpr std::uint32_t kInSyncFileLastWriteTime = 0x100;
inline constexpr std::uint32_t kInSyncDirectoryLastWriteTime = 0x200;

struct SyncRootInfo {
  std::string id;
  std::filesystem::path path;  // stored in canonical form
  std::string display_name;
  std::string icon_resource;
  std::string version;
  HydrationPolicy hydration_policy = HydrationPolicy::kProgressive;
  std::uint32_t hydration_policy_modifier = kHydrationModifierNone;
  PopulationPolicy population_policy = PopulationPolicy::kFull;
  std::uint32_t in_sync_policy = 0;

  friend bool operator==(const SyncRootInfo&, const SyncRootInfo&) = default;
};

// The text that stands for the user's security identifier: the numeric uid ("1000").
std::string current_user_sid();

class SyncRootRegistry {
 public:
  explicit SyncRootRegistry(std::filesystem::path data_dir);

  const std::filesystem::path& file() const { return file_; }

  // Records `info`, replacing an entry with the same id. The folder must exist (ENOENT, ENOTDIR);
  // the data folder is created when missing.
  ovra_core::Result<void> register_sync_root(const SyncRootInfo& info);

  // Removes the entry with this id; ENOENT when there is none.
  ovra_core::Result<void> unregister(std::string_view id);

  ovra_core::Result<std::vector<SyncRootInfo>> list() const;

  // The entry whose folder is `folder` or contains it; nullopt when none does. The folder must
  // exist (ENOENT otherwise).
  ovra_core::Result<std::optional<SyncRootInfo>> info_for_folder(
      const std::filesystem::path& folder) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

}  // namespace app::platform
