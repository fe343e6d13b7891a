#include "shell/notifications.h"

#include "shell/app.h"

namespace shell::notifications {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<void, std::string> show(Application&, Notification) {
  return std::unexpected(std::string("notifications: not implemented yet"));
}

}  // namespace shell::notifications
