// Error contexts of the engine's operations.
//
// An engine error is an `ovra_core::Error`: a typed cause (often an `ovra_api::ApiError`) inside a
// stack of short contexts. Its display text, which goes into `last_error` and most log fields, is
// the outermost context (`outermost_message()`); the retry policies find the `ApiError` through
// the whole chain (`engine::find_api_error`, policy.h).
//
// Thread safety: pure functions over values.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ovra_api/api_error.h"
#include "ovra_core/error.h"

namespace ovra_sync::engine {

// The fixed context texts.
inline constexpr std::string_view kCtxGetItem = "get item";        // item refresh
inline constexpr std::string_view kCtxGetItemJob = "get_item";     // download job
inline constexpr std::string_view kCtxReadBody = "read body";      // download job
inline constexpr std::string_view kCtxDownload = "download";       // download job
inline constexpr std::string_view kCtxListItems = "list items";    // reconcile, folder decision
inline constexpr std::string_view kCtxFolderTree = "folder tree";  // reconcile, folder refresh
inline constexpr std::string_view kCtxCursor = "cursor";           // reconcile
inline constexpr std::string_view kCtxChanges = "changes";         // reconcile

// The cause of a job failure that no retry can mend until the server changes the item (a name
// this file system cannot hold): the job runner ends such a job at once.
struct FailsForGood {};

// An error of that kind with its text.
inline ovra_core::Error fails_for_good(std::string text) {
  return ovra_core::Error::from(FailsForGood{}, std::move(text));
}

// The cause of a job failure that only another user's lock holds up (a rename the file cannot be
// put back from): the job runner keeps such a job waiting, without spending its tries, until the
// lock's release makes it due or its next look comes.
struct HeldForLock {};

inline ovra_core::Error held_for_lock(std::string text) {
  return ovra_core::Error::from(HeldForLock{}, std::move(text));
}

// The API error as an engine error under `context`; the ApiError stays findable.
inline ovra_core::Error with_context(ovra_api::ApiError error, std::string_view context) {
  return ovra_api::to_error(std::move(error)).context(std::string(context));
}

// An engine error under one more context.
inline ovra_core::Error with_context(ovra_core::Error error, std::string_view context) {
  return std::move(error).context(std::string(context));
}

// An API result as an engine result, its error under `context`.
template <class T>
ovra_core::Result<T> with_context(ovra_api::ApiResult<T> result, std::string_view context) {
  if (!result) return std::unexpected(with_context(std::move(result.error()), context));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace ovra_sync::engine
