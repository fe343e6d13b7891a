// A file found where a server item belongs that the engine never synced there: the user's file.
//
// Such a file turns up on a first sync into a folder that already holds files, after a reinstall,
// or after the state database was lost or emptied: the item has no row, a row without a digest, or
// a row that records its synced copy somewhere else. It is never replaced. When its SHA-256 equals
// the server's, the engine adopts it (writes the item's row; nothing is transferred). Otherwise it
// stays untouched, the server's copy goes beside it under `naming::conflict_name` of its name and
// the item's ULID (the part before the extension shortened when that name would exceed 255 bytes),
// and a conflict is recorded so the conflicts list shows it.
//
// The download job and the placement of on-demand files share this one rule.
//
// Thread safety: the functions hold no state. `decide_unsynced_file` reads the file (blocking);
// the others write to the store like every other writer of item rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovra_api/records.h"
#include "ovra_core/error.h"
#include "ovra_state/rows.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// True when something exists at `target` (links not followed) that `row` (the item's row, if any)
// does not record as the item's synced copy: a row without a digest or with another local path
// records nothing there.
bool is_unsynced_file(const std::optional<ovra_state::ItemRow>& row,
                      const std::filesystem::path& target);

struct UnsyncedFileDecision {
  enum class Action {
    kAdopt,       // the file holds the server's bytes: keep it and write the item's row
    kKeepBeside,  // the file differs: the server's copy goes to `server_copy`
  };
  Action action = Action::kKeepBeside;
  // Where the server's copy belongs: the target itself (adopt) or the conflict name beside it.
  std::filesystem::path server_copy;
  // SHA-256 (lower-case hex) of the file found, when it is a regular file that could be read.
  std::optional<std::string> local_digest;
};

// The rule above for the file at `target`. `server_digest` is the SHA-256 the server lists for the
// item's current version (any case), or none when it is not known: then the files cannot be shown
// equal and the server's copy goes beside. A non-regular file (a directory, a link) is never
// adopted. Its bytes are read as every local content is (`hash_local_content`). Never fails.
UnsyncedFileDecision decide_unsynced_file(const Engine& engine, const std::filesystem::path& target,
                                          std::string_view item_ulid,
                                          const std::optional<std::string>& server_digest);

// The SHA-256 the server lists for version `version` of the item, when it lists one.
std::optional<std::string> listed_digest(const Engine& engine, std::string_view item_ulid,
                                         int64_t version);

// The item's row for its synced copy at `local_path` with SHA-256 `digest`: the server's name,
// folder, version, size and lock holder, and the engine clock's time.
ovra_state::ItemRow synced_item_row(const Engine& engine, const ovra_api::Item& item,
                                    const std::filesystem::path& local_path, std::string digest);

// Adopts the file at `target` as the item's synced copy (writes its row).
ovra_core::Result<void> adopt_unsynced_file(const Engine& engine, const ovra_api::Item& item,
                                            const std::filesystem::path& target,
                                            std::string digest);

// Records the server's copy placed at `server_copy`, beside a user's file, as a conflict of the
// item and recounts the open conflicts. A second record for the same item is dropped by the store.
ovra_core::Result<void> record_unsynced_conflict(const Engine& engine, const ovra_api::Item& item,
                                                 const std::filesystem::path& server_copy);

// Moves a user's file found under a name of the engine's own (`from`, a partial download's) to a
// free name beside `target`: the conflict name of `target`'s name and the item's ULID, with " 2",
// " 3", ... before its extension while that is taken (by anything, a symbolic link too, which is
// left alone and never followed). Never replaces anything. The move is hidden from the watcher
// and recorded as a conflict of the item, so the file stays a local conflict copy like the
// others. Returns where the file went.
ovra_core::Result<std::filesystem::path> keep_user_file_beside(const Engine& engine,
                                                               std::string_view item_ulid,
                                                               const std::filesystem::path& from,
                                                               const std::filesystem::path& target);

}  // namespace ovra_sync::engine
