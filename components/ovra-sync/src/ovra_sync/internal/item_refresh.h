// Refreshing the stored row of one file from the server's current description of it.
//
// Only the store is written: the local side of the row (where the file lies locally and the digest
// of the local copy) is kept, every other column takes the server's value. No local file is
// touched, no job queued, nothing logged.
//
// Thread safety: may run on any thread; one request and two store statements, no lock held.
#pragma once

#include <string_view>

#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// Fetches the item (a failure comes back with the context "get item" around the `ApiError`),
// reads the stored row and writes the new one. Store errors are returned unchanged.
ovra_core::Result<void> refresh_item(const Engine& engine, std::string_view item_ulid);

// The row for `item` given the stored row of the same ulid (if any) and the time of the refresh.
ovra_state::ItemRow refreshed_row(const ovra_api::Item& item,
                                  const std::optional<ovra_state::ItemRow>& stored, UtcTime now);

}  // namespace ovra_sync::engine
