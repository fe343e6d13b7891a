// The one error type of the service's API client.
//
// `ApiError` tells the caller what went wrong with a request: a failure status mapped to a variant
// (`Unauthorized`, `NotFound`, `Locked`, `CursorGone`, `RateLimited`, `Api`), a transport failure
// (`Network`), a reply that did not decode (`Json`), a local file error (`Io`) or a client-side
// problem (`Other`). `message()` is the English display text that reaches the user. Inside the
// engine the error travels as the typed cause of an `ovra_core::Error` (see `to_error`), where the
// retry policies find it with `find<ApiError>()`.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "ovra_core/error.h"

namespace ovra_api {

class ApiError {
 public:
  enum class Kind {
    kApi,
    kLocked,
    kCursorGone,
    kRateLimited,
    kUnauthorized,
    kNotFound,
    kShaMismatch,
    kNetwork,
    kIo,
    kJson,
    kOther,
  };

  static ApiError api(uint16_t status, std::string message);
  static ApiError locked(int64_t locked_by_user_id);
  static ApiError cursor_gone();
  static ApiError rate_limited(uint64_t retry_after_seconds);
  static ApiError unauthorized();
  static ApiError not_found();
  static ApiError sha_mismatch();
  static ApiError network(std::string description);
  static ApiError io(std::error_code code);
  static ApiError io(std::error_code code, std::string description);
  static ApiError json(std::string reader_message);
  static ApiError other(std::string text);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // `Api`: the HTTP status and the server's message.
  uint16_t status() const { return status_; }
  // `Locked`: the lock holder's user id, 0 when the reply named none.
  int64_t locked_by_user_id() const { return locked_by_user_id_; }
  // `RateLimited`: seconds to wait before the next request.
  uint64_t retry_after_seconds() const { return retry_after_seconds_; }
  // `Io`: the operating system's error.
  std::error_code io_error() const { return io_error_; }
  // The variant's own text: the `Api` message, the `Network`/`Io`/`Json` description or the
  // `Other` text; empty for the other variants.
  const std::string& detail() const { return detail_; }

  // The display text: "api error: 500 boom", "unauthorized", "network: ...", ...
  std::string message() const;
  // The variant name with its fields: `Api { status: 500, message: "boom" }`.
  std::string debug() const;

  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint16_t status_ = 0;
  int64_t locked_by_user_id_ = 0;
  uint64_t retry_after_seconds_ = 0;
  std::error_code io_error_;
  std::string detail_;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The error as an engine error whose typed cause is the `ApiError` and whose text is its message.
ovra_core::Error to_error(ApiError error);

}  // namespace ovra_api
