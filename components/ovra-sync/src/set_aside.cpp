/*
 * Removes a local file in two steps: it is renamed to a hidden name in its own folder, and only
 * then checked and deleted. The check thus sees the very file that would be deleted, even if a new
 * one appears at the old path meanwhile. If the check says no or the delete fails, `put_back`
 * returns the file, or keeps it beside a newer one that has taken its place.
 */
#include "ovra_sync/internal/set_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <string>
#include <system_error>
#include <utility>

#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/unsynced_file.h"
#include "ovra_sync/local_fs.h"

namespace ovra_sync::engine {

ovra_core::Result<void> rename_no_replace(const Engine& engine, const std::filesystem::path& from,
                                          const std::filesystem::path& to, bool make) {
  auto renamed = rename_local(engine, from, to, RENAME_NOREPLACE, make);
  const std::error_code* cause = renamed ? nullptr : renamed.error().find<std::error_code>();
  // These two errors mean that the kernel or file system doesn't support the flag. Other failures,
  // a taken target among them, are final.
  if (cause == nullptr ||
      (*cause != std::errc::invalid_argument && *cause != std::errc::function_not_supported)) {
    return renamed;
  }
  std::error_code look;
  // `symlink_status` doesn't follow links, so a dangling link at `to` also counts as taken. The
  // error has the same code as the flag's own refusal, which `put_back` relies on.
  if (std::filesystem::exists(std::filesystem::symlink_status(to, look))) {
    return std::unexpected(ovra_core::Error::from(std::make_error_code(std::errc::file_exists),
                                                  "rename: " + path_text(to) + " exists"));
  }
  return rename_local(engine, from, to, 0, make);
}

std::filesystem::path set_aside_name(const std::filesystem::path& path,
                                     std::string_view item_ulid) {
  // The name depends only on the folder and the item, so a file left there earlier makes the next
  // rename fail instead of being overwritten.
  return path.parent_path() / (".ovra.del." + std::string(item_ulid));
}

ovra_core::Result<void> put_back(const Engine& engine, std::string_view item_ulid,
                                 const std::filesystem::path& aside,
                                 const std::filesystem::path& path) {
  auto back = rename_no_replace(engine, aside, path, /*make=*/false);
  if (back) return back;
  const std::error_code* cause = back.error().find<std::error_code>();
  // Only a taken path leads to keeping the file beside it, and that counts as success. After other
  // errors the caller gets the rename's error.
  if (cause == nullptr || *cause != std::errc::file_exists) return back;
  auto kept = keep_user_file_beside(engine, item_ulid, aside, path);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

ovra_core::Result<SetAsideRemoval> remove_set_aside(
    const Engine& engine, std::string_view item_ulid, const std::filesystem::path& path,
    std::string_view what,
    const std::function<bool(const std::filesystem::path&)>& still_removable) {
  const std::filesystem::path aside = set_aside_name(path, item_ulid);
  // Never through a symbolic link in the synced folder, nor the link itself.
  auto moved = rename_no_replace(engine, path, aside, /*make=*/false);
  if (!moved) {
    if (is_link_refusal(moved.error())) return std::unexpected(std::move(moved.error()));
    const std::error_code* ec = moved.error().find<std::error_code>();
    // Someone else removed the file first, which is a result of its own and no error.
    if (ec != nullptr && *ec == std::errc::no_such_file_or_directory) {
      return SetAsideRemoval::kGone;
    }
    return ovra_core::fail(std::string(what) + ": could not remove " + path_text(path) + ": " +
                           (ec ? ec->message() : moved.error().cause_message()));
  }
  // The callback gets the set-aside path, since the file is no longer at `path`.
  if (!still_removable(aside)) {
    if (auto back = put_back(engine, item_ulid, aside, path); !back) {
      return std::unexpected(std::move(back.error()));
    }
    return SetAsideRemoval::kPutBack;
  }
  auto removed = remove_local_file(engine, aside);
  const std::error_code* ec = removed ? nullptr : removed.error().find<std::error_code>();
  // A file that has vanished from its set-aside name counts as removed. On other errors it is put
  // back, so that it doesn't stay hidden, and the caller gets the delete's error.
  if (!removed && (ec == nullptr || *ec != std::errc::no_such_file_or_directory)) {
    (void)put_back(engine, item_ulid, aside, path);
    return ovra_core::fail(std::string(what) + ": could not remove " + path_text(path) + ": " +
                           (ec ? ec->message() : removed.error().cause_message()));
  }
  return SetAsideRemoval::kRemoved;
}

}  // namespace ovra_sync::engine
