// Desktop notifications through libnotify (freedesktop notification server).
//
// Title and body are sent with their markup escaped, so text from pages shows as text and cannot
// add links or formatting (some servers read markup in the title too). A click on the notification
// (its default action) calls `on_click` on the main thread, when the server supports actions.
//
// Thread safety: callable from any thread; the notification is built and shown on the main
// thread and the caller waits until the server accepted it.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace shell {
class Application;
}

namespace shell::notifications {

struct Notification {
  std::string title;
  std::string body;
  std::function<void()> on_click;  // optional
};

std::expected<void, std::string> show(Application& app, Notification notification);

// `text` as markup-safe text (what `show` does to title and body): invalid UTF-8 replaced by
// U+FFFD, then "&", "<", ">", '"', "'" and control characters replaced by entities.
std::string escape_markup(std::string_view text);

}  // namespace shell::notifications
