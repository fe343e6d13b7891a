// Desktop notifications through libnotify (freedesktop notification server).
//
// The body is sent with its markup escaped, so text from pages shows as text; the title is plain
// text by the protocol. A click on the notification (its default action) calls `on_click` on the
// main thread, when the server supports actions.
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

// `text` with "&", "<", ">", '"' and "'" replaced by entities (what `show` does to the body).
std::string escape_markup(std::string_view text);

}  // namespace shell::notifications
