// The program's command line. It takes no arguments of its own: `--help` and `--version` are
// answered at once, without a display and without touching the data folder, and anything else is
// refused the same way, so that a mistyped option never starts the program.
//
// Thread safety: on the main thread, before anything else starts.
#pragma once

#include <cstdio>
#include <optional>
#include <span>

namespace app::main {

// The exit code when the arguments (without the program's name) were answered here: 0 after the
// usage (`--help`, `-h`) on `out` or the version (`--version`) on `out`, 2 after an error and the
// usage on `err`. std::nullopt when there are none and the program is to start.
std::optional<int> answer_command_line(std::span<const char* const> args, std::FILE* out,
                                       std::FILE* err);

}  // namespace app::main
