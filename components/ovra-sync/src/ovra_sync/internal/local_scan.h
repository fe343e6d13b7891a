// The start-up look at the local tree: changes made while nothing watched it (written just before a
// quit or a crash, within the watcher's delay, or while the program was stopped) are queued as the
// watcher would have queued them.
//
// Thread safety: runs on the account's sync loop, like every writer of its jobs; reads the files
// of the mapped folders (blocking).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// Compares each file directly in a folder that has a local place with its item row and queues an
// upload for a file that changed since it was synced (a placeholder says so itself; an ordinary
// file by its size and time, failing that its digest) or that has no row (a new file). A file
// without a row that is an item missing from its recorded place (the item its placeholder stands
// for, or one synced with the same bytes) was renamed or moved meanwhile: a `local_move` job is
// queued for it instead, which renames or moves the item on the server. Skips files
// excluded by a mapping, partial downloads and files of the engine's own making, and the copies
// recorded as open conflicts. Returns the number of jobs queued; a store error ends the scan.
ovra_core::Result<uint64_t> queue_unwatched_changes(const Engine& engine);

// Folders moved or renamed while nothing watched (paused): a folder whose directory is gone, and
// whose synced files sit, with their bytes, in a directory that no folder records, directly in a
// known folder's directory, was moved there; the move is sent as the watcher's folder rename
// would send it (the rows follow once the server took it). The sync root and the mapping folders
// never count as moved. Returns the number of moves sent.
ovra_core::Result<uint64_t> send_unwatched_folder_moves(const Engine& engine);

// A synced file found missing from its recorded place while its directory was there.
struct MissingFile {
  std::string item_ulid;
  std::filesystem::path path;
};

// Mirrored, the synced files (rows with a digest) missing from their places whose directories
// are there; nothing when the sync root is missing. Taken before the reconcile lays the tree out
// again, so that a folder it makes anew (the sync root, a mapping folder) loses nothing. With
// files on demand a row's file may not be laid out yet, which is no delete: only the files
// `remember_files_in_place` found in place count, and that record is used up.
std::vector<MissingFile> missing_synced_files(const Engine& engine);

// With files on demand, as the engine stops looking (a pause, a stop): records which items' files
// are in their places, for the next `missing_synced_files`, added to a record not used up yet (a
// pause, then a stop: the files the user deleted while paused stay in it). Nothing mirrored.
void remember_files_in_place(const Engine& engine);

// With files on demand, a file removed while the engine did not look (its event dropped while
// paused): its item, if it has one at `path`, joins the record of files in place. Nothing
// mirrored.
void remember_in_place(const Engine& engine, const std::filesystem::path& path);

// Queues in the mass-delete guard, as the watcher's delete would, each of `missing` that is
// still missing after `queue_unwatched_changes` and that no job waits on (a download brings it
// back, a move found it elsewhere); the new name of a rename still waiting stands for its item.
// Returns the number queued.
ovra_core::Result<uint64_t> queue_unwatched_deletes(const Engine& engine,
                                                    const std::vector<MissingFile>& missing);

}  // namespace ovra_sync::engine
