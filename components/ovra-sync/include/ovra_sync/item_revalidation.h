// Looking one item up again after the server refused its content (a read of a file fetched on
// demand answered "not found"), so that the local side follows what the server holds: an item the
// server no longer has is evicted as a remote delete would, one it has in another version moves
// its row on to that version.
//
// Thread safety: may run on any thread. The eviction is queued as a job, so the file and the row
// go on the sync loop's thread like any remote delete; the row's move is one store statement.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ovra_api/client.h"
#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

enum class ItemLookup {
  kGone,     // the server does not have it: its eviction is queued
  kChanged,  // the server has another version than the one asked about: the row follows it
  kSame,     // the server has the version asked about
};

struct ItemRevalidation {
  ItemLookup lookup = ItemLookup::kSame;
  std::optional<ovra_api::Item> item;  // the server's description, unless kGone
};

// Asks the server for the item (`client::get_item`). NotFound: an `apply_delete` job is queued
// (it removes the local file unless it holds changes the server never saw, then the row) and the
// loop is woken (SyncNow): kGone. Found in another version than `known_version`: the row is moved
// on to it (`store::advance_item_version`; a row already past it stays): kChanged. Any other
// failure of the request ("get item" over the `ApiError`) or of the store is returned.
ovra_core::Result<ItemRevalidation> revalidate_item(const Engine& engine,
                                                    std::string_view item_ulid,
                                                    int64_t known_version);

}  // namespace ovra_sync::engine
