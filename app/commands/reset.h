// The factory reset: forgets every account's token, stops every account runtime and deletes the
// application data folder (settings, state databases, fallback token files, logs, the sync-root
// registry). The user's synchronised files are left untouched.
//
// The runtimes are stopped and their stores closed before any file goes, the sync root is
// disconnected and unregistered, and the settings held in memory go back to their defaults, so
// that nothing writes the old accounts back. What could not be deleted is reported, never
// swallowed.
//
// Thread safety: may be called from any thread except an account's loop thread; it blocks for the
// runtimes to stop (bounded by `kResetStoreCloseTimeout` per runtime), the credential store and
// the file deletions.
#pragma once

#include <chrono>

#include "app/commands/context.h"

namespace app::commands {

inline constexpr std::chrono::seconds kResetStoreCloseTimeout{10};

// Answers null, or "Zurücksetzen unvollständig, nicht gelöscht: " followed by what is left (the
// tokens of named accounts, files or folders of the application data folder), separated by ", ".
CommandResult factory_reset(const CommandContext& ctx);

}  // namespace app::commands
