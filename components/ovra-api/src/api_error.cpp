/*
 * Builds the error values of the API client and turns them into text. Each factory function fixes
 * the kind and fills just the fields that kind carries, and the two formatters switch on the kind
 * and read the same fields back. A new kind therefore needs a factory, a case in both switches and
 * agreement on which fields it uses. At the end an error can be wrapped into the program's general
 * error type together with its text.
 */
#include "ovra_api/api_error.h"

#include <fmt/format.h>

namespace ovra_api {

ApiError ApiError::api(uint16_t status, std::string message) {
  ApiError e(Kind::kApi);
  e.status_ = status;
  e.detail_ = std::move(message);
  return e;
}

ApiError ApiError::locked(int64_t locked_by_user_id) {
  ApiError e(Kind::kLocked);
  e.locked_by_user_id_ = locked_by_user_id;
  return e;
}

ApiError ApiError::cursor_gone() { return ApiError(Kind::kCursorGone); }

ApiError ApiError::rate_limited(uint64_t retry_after_seconds) {
  ApiError e(Kind::kRateLimited);
  e.retry_after_seconds_ = retry_after_seconds;
  return e;
}

ApiError ApiError::unauthorized() { return ApiError(Kind::kUnauthorized); }
ApiError ApiError::not_found() { return ApiError(Kind::kNotFound); }
ApiError ApiError::sha_mismatch() { return ApiError(Kind::kShaMismatch); }

ApiError ApiError::network(std::string description) {
  ApiError e(Kind::kNetwork);
  e.detail_ = std::move(description);
  return e;
}

// Uses the system's own text for the code; the two-argument form lets a caller add context, as
// errno_error in chunked.cpp does with the action and the path.
ApiError ApiError::io(std::error_code code) { return io(code, code.message()); }

ApiError ApiError::io(std::error_code code, std::string description) {
  ApiError e(Kind::kIo);
  e.io_error_ = code;
  e.detail_ = std::move(description);
  return e;
}

ApiError ApiError::json(std::string reader_message) {
  ApiError e(Kind::kJson);
  e.detail_ = std::move(reader_message);
  return e;
}

ApiError ApiError::other(std::string text) {
  ApiError e(Kind::kOther);
  e.detail_ = std::move(text);
  return e;
}

// Each kind but kOther adds its own wording, so api(500, "oops") reads "api error: 500 oops" while
// other("oops") stays "oops".
std::string ApiError::message() const {
  switch (kind_) {
    case Kind::kApi:
      return fmt::format("api error: {} {}", status_, detail_);
    case Kind::kLocked:
      return fmt::format("item is locked by user {}", locked_by_user_id_);
    case Kind::kCursorGone:
      return "cursor too old, full resync required";
    case Kind::kRateLimited:
      return fmt::format("rate limited, retry after {}s", retry_after_seconds_);
    case Kind::kUnauthorized:
      return "unauthorized";
    case Kind::kNotFound:
      return "not found";
    case Kind::kShaMismatch:
      return "sha mismatch";
    case Kind::kNetwork:
      return "network: " + detail_;
    case Kind::kIo:
      return "io: " + detail_;
    case Kind::kJson:
      return "json: " + detail_;
    case Kind::kOther:
      return detail_;
  }
  // Reached only if kind_ holds a value that no case names, since each case returns.
  return detail_;
}

std::string ApiError::debug() const {
  switch (kind_) {
    case Kind::kApi:
      // Doubled braces print as single ones, and {:?} quotes and escapes the text, so a line break
      // inside a message shows as \n and the result stays on one line.
      return fmt::format("Api {{ status: {}, message: {:?} }}", status_, detail_);
    case Kind::kLocked:
      return fmt::format("Locked {{ locked_by_user_id: {} }}", locked_by_user_id_);
    case Kind::kCursorGone:
      return "CursorGone";
    case Kind::kRateLimited:
      return fmt::format("RateLimited {{ retry_after_seconds: {} }}", retry_after_seconds_);
    case Kind::kUnauthorized:
      return "Unauthorized";
    case Kind::kNotFound:
      return "NotFound";
    case Kind::kShaMismatch:
      return "ShaMismatch";
    case Kind::kNetwork:
      return fmt::format("Network({:?})", detail_);
    case Kind::kIo:
      return fmt::format("Io({:?})", detail_);
    case Kind::kJson:
      return fmt::format("Json({:?})", detail_);
    case Kind::kOther:
      return fmt::format("Other({:?})", detail_);
  }
  return {};
}

ovra_core::Error to_error(ApiError error) {
  // The text must be taken before the move: inside one call the order of the arguments is
  // unspecified, and message() could read an error already moved from.
  std::string text = error.message();
  return ovra_core::Error::from(std::move(error), std::move(text));
}

}  // namespace ovra_api
