// The diagnostics report a user hands to support, and the debug archive that packs it with the
// log files.
//
// The report is German plain text, one line per fact, each ended by "\n": version and platform,
// the time, the package identity, every account with its server, folder, token presence and run
// state, and the active engine's state. It names whether a token exists, never the token: any
// account token that still turns up in a value (a label, a server address, an error text) is
// replaced by "[entfernt]".
//
// The archive is a ZIP file in the user's download folder with "diagnostics.txt" and every
// "zeltoconnect.log*" file of the log folder under "logs/". Log files are streamed from disk
// into the archive, so memory does not grow with them; an account token found in a log file is
// masked with "*" of the same length on the way. Every entry is Deflate level 6, dated
// 1980-01-01 00:00:00 and marked as a regular file with mode 0644.
//
// Thread safety: every function may be called from any thread; they block for the token reads
// and the file work. The application state's locks are taken one at a time, each for a copy.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"
#include "app/settings/settings.h"
#include "ovra_core/error.h"

namespace app::commands {

inline constexpr std::string_view kArchiveError = "Archiv konnte nicht erstellt werden: ";
inline constexpr std::string_view kRedacted = "[entfernt]";

// The tokens of the accounts in `s` that the token store holds (empty ones left out).
std::vector<std::string> account_tokens(const settings::Settings& s);

// Replaces every occurrence of each token in `text` by kRedacted.
void redact_tokens(std::string& text, const std::vector<std::string>& tokens);

// The report (see above). Never fails.
std::string build_diagnostics_text(AppContext& app);

// The folder the archive goes to: the XDG download folder (user-dirs.dirs), else ~/Downloads,
// when it is an existing folder; else the application data folder.
std::filesystem::path download_dir();

// Writes the archive into `folder` as "zeltoconnect-debug-YYYYmmdd-HHMMSS.zip" (local time; an
// existing file of that name is replaced), then hands its path to `reveal` (whose failure is
// ignored). Returns the path, or kArchiveError + the file system's or the ZIP writer's message.
std::expected<std::filesystem::path, std::string> write_debug_archive(
    AppContext& app, const std::filesystem::path& folder,
    const std::function<void(const std::filesystem::path&)>& reveal);

// The report as a JSON string.
CommandResult diagnostics_text(const CommandContext& ctx);
// The report, also put on the clipboard. Errors: "application not available" without a shell,
// the clipboard's error.
CommandResult copy_diagnostics(const CommandContext& ctx);
// Writes the archive into `download_dir()`, shows it selected in the file manager and answers its
// path.
CommandResult create_debug_archive(const CommandContext& ctx);

}  // namespace app::commands
