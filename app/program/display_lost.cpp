/*
 * Chains a handler in front of the toolkit's Xlib I/O error handler, so the sync root is detached
 * while the process can still act.
 */
#include "app/program/display_lost.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include "platform/sync_root_connection.h"

namespace app::main {
namespace {

XIOErrorHandler g_toolkit_handler = nullptr;

int on_display_lost(Display* display) {
  platform::detach_before_abrupt_exit();
  if (g_toolkit_handler != nullptr) return g_toolkit_handler(display);
  ::_exit(1);
}

}  // namespace

void detach_sync_root_when_display_is_lost() {
  g_toolkit_handler = XSetIOErrorHandler(on_display_lost);
}

}  // namespace app::main
