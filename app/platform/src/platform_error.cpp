#include "platform/platform_error.h"

#include <cstring>
#include <utility>

namespace app::platform {

ovra_core::Error platform_error(int code, std::string message) {
  std::string text = message;
  return ovra_core::Error::from(PlatformError{code, std::move(message)}, std::move(text));
}

ovra_core::Error errno_error(int code, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message(what);
  message += ": ";
  message += text;
  return platform_error(code, std::move(message));
}

int error_code(const ovra_core::Error& error) {
  const auto* cause = error.find<PlatformError>();
  return cause != nullptr ? cause->code : 0;
}

}  // namespace app::platform
