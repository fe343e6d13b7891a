// The engine's configuration and the commands its sync loop understands.
//
// Thread safety: plain values. The engine keeps one `EngineSettings` behind a read-write lock
// (engine.h); readers copy out what they need and release the lock before doing anything else.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovra_sync {

// Size above which a new remote folder waits for the user's decision, when none is configured.
inline constexpr uint64_t kDefaultMirrorThresholdBytes = 524'288'000;

// The engine's copy of one folder mapping of the account's settings.
struct EngineMapping {
  std::string id;
  std::optional<std::string> folder_id;  // remote folder ulid; unset maps the whole account
  std::filesystem::path local_path;
  bool include_subfolders = true;
  bool enabled = true;
  std::vector<std::string> excluded_folder_ids;
  std::vector<std::string> excluded_local_paths;  // below local_path, "/" between components

  bool operator==(const EngineMapping&) const = default;
};

struct EngineSettings {
  uint64_t poll_interval_secs = 0;  // the sync loop uses at least 5
  std::optional<uint64_t> mirror_threshold_bytes;
  std::filesystem::path sync_root;
  std::vector<EngineMapping> mappings;
  // Whether the engine itself writes file contents (download jobs); the account runtime always
  // builds it false and contents arrive through hydration on demand.
  bool mirror_files = false;

  bool operator==(const EngineSettings&) const = default;
};

// One byte on the sync loop's control channel.
enum class EngineCommand : uint8_t { Pause = 0, Resume = 1, SyncNow = 2, Shutdown = 3 };

}  // namespace ovra_sync
