// zelto-connect: the desktop program. It takes no command-line arguments of its own; `--help` and
// `--version` are answered without starting it.
#include <cstddef>
#include <cstdio>
#include <span>

#include "app/program/command_line.h"
#include "app/program/program.h"

int main(int argc, char** argv) {
  const char* const* all = argv;
  const std::span<const char* const> args =
      argc > 1 ? std::span(all + 1, static_cast<std::size_t>(argc - 1))
               : std::span<const char* const>();
  if (auto answered = app::main::answer_command_line(args, stdout, stderr)) return *answered;
  return app::main::run_program();
}
