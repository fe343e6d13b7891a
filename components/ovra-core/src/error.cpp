/*
 * Builds an error's text by putting its contexts, last one first, before the message.
 */
#include "ovra_core/error.h"

namespace ovra_core {

std::string Error::full_message() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

}  // namespace ovra_core
