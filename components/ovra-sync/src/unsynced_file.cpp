/*
 * Settles what happens when a download's target path is taken by an entry the store has no synced
 * record of. is_unsynced_file detects the case, then decide_unsynced_file hashes the local file
 * and picks an outcome without changing anything. Equal content ends in adopt_unsynced_file, which
 * only writes the item's row. Different or unknown content keeps both copies:
 * record_unsynced_conflict covers a server copy placed under a conflict name, while
 * keep_user_file_beside moves the user's file to such a name. Both of these add a conflict to the
 * store and refresh the open conflicts.
 */
#include "ovra_sync/internal/unsynced_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <system_error>

#include "ovra_api/chunked.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_core/timestamp.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/local_fs.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// A SHA-256 digest in hex is 64 digits. Both cases pass, so callers lower the text before
// comparing it.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// How long the watcher ignores the name a user's file is moved to.
constexpr uint64_t kKeptFileIgnoreSecs = 15;

// The longest file name (in bytes) that Linux file systems take.
constexpr size_t kMaxNameBytes = 255;

// `naming::conflict_name`, with the part before the extension shortened (by whole UTF-8
// characters) when the result would be too long a file name.
std::string beside_name(std::string_view name, std::string_view ulid) {
  std::string out = ovra_core::naming::conflict_name(name, ulid);
  if (out.size() <= kMaxNameBytes) return out;
  // If the conflict name adds 30 bytes, a 240-byte name ending in ".txt" gives 270, so over is 15.
  // The stem ends at 236 and is cut at 221; 221 + 4 + 30 makes 255.
  const size_t over = out.size() - kMaxNameBytes;
  const size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden file's name, not an extension, so all of ".profile" counts
  // as stem.
  const size_t stem_end = dot != std::string_view::npos && dot != 0 ? dot : name.size();
  if (stem_end <= over) return out;  // the extension alone is too long: nothing sensible to cut
  // UTF-8 continuation bytes have the form 10xxxxxx. Stepping back past them puts the cut at the
  // start of a character, so none is split.
  size_t cut = stem_end - over;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return ovra_core::naming::conflict_name(
      std::string(name.substr(0, cut)) + std::string(name.substr(stem_end)), ulid);
}

// Whether `error` refuses a change because `path` itself is a symbolic link.
bool is_link_at(const ovra_core::Error& error, const std::filesystem::path& path) {
  // Both paths are normalized, so "a/./b" matches "a/b". A link at a parent folder does not match
  // and stays an error for the caller.
  const auto* link = error.find<ovra_fs::beneath::LinkInTheWay>();
  return link != nullptr && link->link.lexically_normal() == path.lexically_normal();
}

}  // namespace

bool is_unsynced_file(const std::optional<ovra_state::ItemRow>& row,
                      const std::filesystem::path& target) {
  // The link itself is looked at, so even a dangling symbolic link counts as an entry in the way.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return false;
  // A row vouches for the file only with a digest and this very path; a row that was never synced
  // leaves the file unsynced.
  return !(row && row->sha256 && row->local_path == path_text(target));
}

UnsyncedFileDecision decide_unsynced_file(const Engine& engine, const std::filesystem::path& target,
                                          std::string_view item_ulid,
                                          const std::optional<std::string>& server_digest) {
  UnsyncedFileDecision decision;
  std::error_code ec;
  // A link, a folder or a file that cannot be hashed gets no local digest, and so can never be
  // adopted.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec))) {
    if (auto digest = hash_local_content(engine, target)) decision.local_digest = *digest;
  }
  // Adoption needs both digests. The local one is compared as it is, so it matches only in lower
  // case.
  if (decision.local_digest && server_digest && is_hex_digest(*server_digest) &&
      *decision.local_digest == ascii_lower(*server_digest)) {
    decision.action = UnsyncedFileDecision::Action::kAdopt;
    decision.server_copy = target;
    return decision;
  }
  decision.action = UnsyncedFileDecision::Action::kKeepBeside;
  // The conflict name lies in the target's own folder, and the target stays where it is.
  decision.server_copy =
      target.parent_path() / beside_name(path_text(target.filename()), item_ulid);
  return decision;
}

std::optional<std::string> listed_digest(const Engine& engine, std::string_view item_ulid,
                                         int64_t version) {
  // A failed request, an unlisted version and a malformed digest all give nullopt. Passed on as
  // server_digest, that leads to kKeepBeside, so equality is never assumed.
  auto versions = ovra_api::client::list_versions(engine.api, item_ulid);
  if (!versions) return std::nullopt;
  for (const auto& v : *versions) {
    if (v.version_number == version && is_hex_digest(v.sha256)) return ascii_lower(v.sha256);
  }
  return std::nullopt;
}

ovra_state::ItemRow synced_item_row(const Engine& engine, const ovra_api::Item& item,
                                    const std::filesystem::path& local_path, std::string digest) {
  // One clock reading serves both time fields. mtime_unix is therefore the time of recording, not
  // the file's own modification time.
  const UtcTime now = engine.clock();
  ovra_state::ItemRow row;
  row.ulid = item.ulid;
  row.name = item.name;
  row.folder_ulid = item.folder_ulid;
  row.local_path = path_text(local_path);
  row.version_number = item.version_number;
  row.sha256 = std::move(digest);
  row.size = item.size_bytes;
  row.mtime_unix = ovra_core::timestamp::to_unix_seconds(now);
  if (item.lock) row.locked_by_user_id = item.lock->locked_by.id;
  row.updated_at = now;
  return row;
}

// The digest is stored without hashing the file again, so it must be that of the content now at
// target.
ovra_core::Result<void> adopt_unsynced_file(const Engine& engine, const ovra_api::Item& item,
                                            const std::filesystem::path& target,
                                            std::string digest) {
  kLog.info("local file already holds the server's content — adopting it",
            {ovra_core::log::Field::display("item", item.ulid), {"path", path_text(target)}});
  return ovra_state::store::upsert_item(engine.store,
                                        synced_item_row(engine, item, target, std::move(digest)));
}

ovra_core::Result<std::filesystem::path> keep_user_file_beside(
    const Engine& engine, std::string_view item_ulid, const std::filesystem::path& from,
    const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  constexpr int kTries = 100;
  for (int n = 1; n <= kTries; ++n) {
    // For "report.pdf" the bases are "report.pdf", "report 2.pdf" and so on up to "report
    // 100.pdf"; each then gets its conflict name.
    const std::string base =
        n == 1 ? path_text(name)
               : path_text(name.stem()) + " " + std::to_string(n) + path_text(name.extension());
    const std::filesystem::path kept = target.parent_path() / beside_name(base, item_ulid);
    // A conflict copy stays here, as the others do: its appearance is not the user's doing.
    engine.ignore->ignore(kept, kKeptFileIgnoreSecs);
    // Never through a symbolic link in the synced folder (local_fs.h).
    auto renamed = rename_local(engine, from, kept, RENAME_NOREPLACE, /*make=*/false);
    // cause stays null on success, and also when the error carries no error_code.
    const std::error_code* cause = renamed ? nullptr : renamed.error().find<std::error_code>();
    if (cause != nullptr &&
        (*cause == std::errc::invalid_argument || *cause == std::errc::function_not_supported)) {
      // A file system without the flag: the look first leaves only a narrow race.
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
      // Without the flag a rename replaces an existing file, hence the look just before. cause is
      // then read anew, so the checks below judge this second attempt.
      renamed = rename_local(engine, from, kept, 0, /*make=*/false);
      cause = renamed ? nullptr : renamed.error().find<std::error_code>();
    }
    if (cause != nullptr && *cause == std::errc::file_exists) continue;
    // A link at the name is taken as any other entry there: left alone, the next name tried.
    if (!renamed && is_link_at(renamed.error(), kept)) continue;
    if (!renamed) {
      return std::unexpected(
          std::move(renamed.error()).context("keep " + path_text(from) + " as " + path_text(kept)));
    }
    kLog.warn("a local file was found under a download's own name — keeping it beside the item",
              {ovra_core::log::Field::display("item", item_ulid), {"path", path_text(kept)}});
    // The file has already moved by now. If the conflict cannot be stored, the error is returned
    // and the file stays under its kept name.
    auto added = ovra_state::store::add_conflict(
        engine.store, item_ulid, path_text(kept.filename()), std::nullopt, path_text(kept));
    refresh_open_conflicts(engine);
    if (!added) return std::unexpected(std::move(added.error()));
    return kept;
  }
  return ovra_core::fail("no free name beside " + path_text(target) + " to keep " +
                         path_text(from));
}

// Moves and writes no file: the user's file keeps the item's name, and the conflict points to
// server_copy.
ovra_core::Result<void> record_unsynced_conflict(const Engine& engine, const ovra_api::Item& item,
                                                 const std::filesystem::path& server_copy) {
  kLog.warn("a different local file holds the item's name — keeping it, server copy beside it",
            {ovra_core::log::Field::display("item", item.ulid), {"path", path_text(server_copy)}});
  auto added =
      ovra_state::store::add_conflict(engine.store, item.ulid, path_text(server_copy.filename()),
                                      std::nullopt, path_text(server_copy));
  // Runs before the result is returned, so a failed add also refreshes.
  refresh_open_conflicts(engine);
  return added;
}

}  // namespace ovra_sync::engine
