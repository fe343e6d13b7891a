// The start-up look at the local tree: changes made while nothing watched it (written just before a
// quit or a crash, within the watcher's delay, or while the program was stopped) are queued as the
// watcher would have queued them.
//
// Thread safety: runs on the account's sync loop, like every writer of its jobs; reads the files
// of the mapped folders (blocking).
#pragma once

#include <cstdint>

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

}  // namespace ovra_sync::engine
