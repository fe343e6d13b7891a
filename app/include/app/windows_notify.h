// The notification services the web app's notifications rely on: the application handle that a
// notification's click reaches, the notification permission as the web app asks for it, and the
// escaping of text placed in a notification's XML.
//
// Notifications with clicks and a permission state need package identity, which a process never
// has on this desktop: notifications go through the notification server (libnotify), whose
// permission always reads "granted".
//
// Thread safety: every function may be called from any thread. The handle is set once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace app::windows_notify {

// Keeps the application handle (the first call wins) and logs which notification route this run
// uses. Main thread, once, during set-up.
void init(shell::Application& app);

// The handle `init` kept; null before `init` (or once the application is gone).
std::shared_ptr<shell::Application> app_handle();

// "granted" or "denied"; never fails (an unreadable setting reads "granted").
std::string_view toast_permission();

// `text` with "&", "<" and ">" replaced by entities, in that order; quotes stay (element
// content only).
std::string xml_escape(std::string_view text);

}  // namespace app::windows_notify
