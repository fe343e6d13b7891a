// The notification services the web app's notifications rely on: the application handle that a
// notification's click reaches, the notification permission as the web app asks for it, and the
// escaping of text placed in a notification's XML.
//
// Notifications with clicks and a permission state need package identity, which a process never
// has on this desktop: notifications go through the notification server (libnotify), whose
// permission always reads "granted".
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace app::windows_notify {

// Keeps the application handle (the first call wins while its application lives) and logs which
// notification route this run uses. Main thread, once, during set-up.
void init(shell::Application& app);

// The handle `init` kept; null before `init` (or once the application is gone).
std::shared_ptr<shell::Application> app_handle();

// "granted" or "denied"; never fails (an unreadable setting reads "granted").
std::string_view toast_permission();

// `text` with "&", "<" and ">" replaced by entities, in that order; quotes stay (element
// content only).
std::string xml_escape(std::string_view text);

// The toast document for a title and a body (both escaped here): text elements for both, no
// launch argument, actions or audio.
std::string toast_xml(std::string_view title, std::string_view body);

// The system share flyout anchored to a window. This desktop has none: always an error text
// ("no package identity — the share flyout would not render" without package identity).
std::expected<void, std::string> show_share_sheet(std::string_view title, std::string_view link,
                                                  std::string_view text);

}  // namespace app::windows_notify
