#include "shell/clipboard.h"

#include "shell/app.h"

namespace shell::clipboard {

std::expected<void, std::string> write_text(Application&, std::string_view) {
  return std::unexpected(std::string("clipboard: not implemented yet"));
}
std::expected<std::string, std::string> read_text(Application&) {
  return std::unexpected(std::string("clipboard: not implemented yet"));
}

}  // namespace shell::clipboard
