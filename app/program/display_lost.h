// What the program does when its display goes away under it.
//
// Thread safety: call once on the main thread, after the toolkit opened the display.
#pragma once

namespace app::main {

// The toolkit ends the process at once when the connection to the X display breaks (its server
// ended along with the terminal's other programs at Ctrl+C, say), past the exit path that unmounts
// the sync folder. From here on the folder is detached first, then the toolkit ends the process.
void detach_sync_root_when_display_is_lost();

}  // namespace app::main
