// Errors of the platform layer.
//
// Every failure carries an errno value, so callers can tell the cases apart (EEXIST for a name that
// is taken, kErrNotInSync for a refused dehydration, ...), and a display text that already names
// the step and the path ("open /home/u/Sync/a.txt: Permission denied"). The code travels as the
// typed cause of an `ovra_core::Error`; `error_code()` finds it again after contexts were added.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "ovra_core/error.h"

namespace app::platform {

// Codes with a meaning of their own in this layer. All are ordinary errno values.
inline constexpr int kErrNotPlaceholder = ENODATA;     // the file carries no placeholder state
inline constexpr int kErrNotInSync = EPERM;            // dehydration refused: local changes pending
inline constexpr int kErrInUse = EBUSY;                // another open handle prevents dehydration
inline constexpr int kErrAlreadyConnected = EALREADY;  // this process already serves a sync root
inline constexpr int kErrNotConnected = ENOTCONN;      // no connection with that key
inline constexpr int kErrRequestNotActive = ECANCELED;  // transfer key unknown, done or expired
inline constexpr int kErrFuseUnavailable = ENODEV;      // no FUSE device or no permission to mount
inline constexpr int kErrTimedOut = ETIMEDOUT;          // the provider did not answer in time

struct PlatformError {
  int code = 0;
  std::string message;
};

// An error with the given errno and display text.
ovra_core::Error platform_error(int code, std::string message);

// An error "<what>: <strerror(code)>" with the given errno.
ovra_core::Error errno_error(int code, std::string_view what);

// The errno carried by an error of this layer, or 0 when the error holds none.
int error_code(const ovra_core::Error& error);

}  // namespace app::platform
