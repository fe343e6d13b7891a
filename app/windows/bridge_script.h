// The bridge's init script for the service's web windows ("login" and "main"), filled for this
// build, with the pages it runs on.
//
// The script is kept as one template (bridge_script.js beside this header) with six holes, written
// "%%" and filled in order of appearance: extra members of `NativeZeltoApp` (none), the platform,
// the version, the development flag (a bare JavaScript literal), the platform for the html
// element's marker and the platform for the ready line.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.h"

namespace app::bridge {

inline constexpr std::size_t kScriptHoles = 6;

// The template as embedded in the program.
std::string_view script_template();

// `text` with each "%%" replaced by the next value; an error when the counts differ.
std::expected<std::string, std::string> fill_holes(std::string_view text,
                                                   std::span<const std::string_view> values);

// The template filled for this build.
std::string filled_script();

// The scripts of the windows "login" and "main": the filled template, top frame only, at
// document start of the pages of `allowlist` (the windows' bridge allowlist) only.
std::vector<shell::InitScript> web_window_init_scripts(std::vector<std::string> allowlist);

}  // namespace app::bridge
