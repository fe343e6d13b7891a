// The one place through which commands bring the tray up to date after they changed what it shows
// (pause state, active account). The tray installs its refresh here once it exists; until then a
// refresh does nothing.
//
// Thread safety: every function may be called from any thread. `refresh` runs the installed hook
// on the calling thread and returns when it has finished; the hook must not call back into
// `set_refresh_hook`.
#pragma once

#include <functional>

namespace app::tray {

using RefreshHook = std::function<void()>;

// Installs `hook` (empty: none), replacing an earlier one.
void set_refresh_hook(RefreshHook hook);

// Runs the installed hook and waits for it. No hook: nothing happens.
void refresh();

}  // namespace app::tray
