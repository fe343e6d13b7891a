#include "shell/notifications.h"

#include <libnotify/notify.h>

#include "gobject_ptr.h"
#include "shell/app.h"

namespace shell::notifications {
namespace {

bool server_has_actions() {
  bool actions = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "actions") == 0) actions = true;
  }
  g_list_free_full(caps, g_free);
  return actions;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  // Invalid UTF-8 would make the escape and the D-Bus string fail: it becomes U+FFFD first.
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  GCharPtr escaped(g_markup_escape_text(valid.get(), -1));
  return escaped.get();
}

std::expected<void, std::string> show(Application& app, Notification notification) {
  std::string name = app.options().app_name.empty() ? "ovra" : app.options().app_name;
  auto result = app.call_on_main([&]() -> std::expected<void, std::string> {
    if (!notify_is_initted() && !notify_init(name.c_str())) {
      return std::unexpected(std::string("cannot reach the notification service"));
    }
    // Servers such as dunst read markup in the title as well as in the body.
    std::string title = escape_markup(notification.title);
    std::string body = escape_markup(notification.body);
    GObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    if (notification.on_click && server_has_actions()) {
      auto* click = new std::function<void()>(std::move(notification.on_click));
      notify_notification_add_action(
          n.get(), "default", "Open",
          [](NotifyNotification*, char*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          },
          click, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    GError* error = nullptr;
    if (!notify_notification_show(n.get(), &error)) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("notification not shown: " + text);
    }
    // Kept until the server closes it, so that its action can still arrive.
    g_signal_connect(n.get(), "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) {
                       GObjectPtr<NotifyNotification> last(self);
                     }),
                     nullptr);
    (void)n.release();  // dropped by "closed" above
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return *result;
}

}  // namespace shell::notifications
