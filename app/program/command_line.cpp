/*
 * Answers the command line by plain string comparison: a known option counts only when it stands
 * alone, and what falls through those checks is refused with the argument to blame named.
 */
#include "app/program/command_line.h"

#include <string>
#include <string_view>

#include "app/base/product.h"

namespace app::main {
namespace {

constexpr std::string_view kProgram = "zelto-connect";
constexpr std::string_view kUsage =
    "Usage: zelto-connect [--help | --version]\n"
    "\n"
    "Starts Zelto Connect: its tray, its windows and the sync of the accounts signed in. It takes\n"
    "no other arguments. Started while it runs, it brings the running program's window forward.\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "  --version    print the version and exit\n";

// Writes by length, because a string_view need not end in a null byte.
void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::optional<int> answer_command_line(std::span<const char* const> args, std::FILE* out,
                                       std::FILE* err) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0] != nullptr ? args[0] : "";
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    print(out, kUsage);
    return 0;
  }
  if (args.size() == 1 && first == "--version") {
    print(out, std::string(kProgram) + " " + std::string(product::kVersion) + "\n");
    return 0;
  }
  // The first argument that is not understood: an option, or one more after a known one.
  std::string_view wrong = first;
  // A known option gets here only with something after it, since alone it has returned above, so
  // args[1] exists. For example, `--version x` blames "x" as an unexpected argument, and `--help
  // --version` blames "--version" as an unknown option.
  if (first == "--help" || first == "-h" || first == "--version") {
    wrong = args[1] != nullptr ? args[1] : "";
  }
  const bool option = wrong.starts_with("-");
  print(err, std::string(kProgram) + ": " +
                 std::string(option ? "unknown option" : "unexpected argument") + " \"" +
                 std::string(wrong) + "\"\n\n" + std::string(kUsage));
  return 2;
}

}  // namespace app::main
