#include "app/bridge_script.h"

namespace app::bridge {

// The bridge script is not part of this build yet: the windows carry no init script.
std::vector<shell::InitScript> web_window_init_scripts() { return {}; }

}  // namespace app::bridge
