// The bridge's init script for the service's web windows ("login" and "main"), filled for this
// build, with the pages it runs on.
//
// Thread safety: pure function.
#pragma once

#include <vector>

#include "shell/window.h"

namespace app::bridge {

std::vector<shell::InitScript> web_window_init_scripts();

}  // namespace app::bridge
