// The tray's window actions.
//
// Thread safety: callable from any thread; window requests are carried to the main thread. No lock
// of the application state is held across a token read or a window request.
#pragma once

#include "shell/app.h"

namespace app::tray {

// Brings up "main" when some account has a stored token, else "settings" (show, unminimise,
// focus).
void show_app_window(shell::Application& app);

}  // namespace app::tray
