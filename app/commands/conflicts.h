// Commands on the active account's upload conflicts: the open ones, and marking one as dealt with.
//
// Dismissing only hides a conflict: the row stays in the store, marked, and no file, item or job
// is touched. The engine's open-conflict count is recounted afterwards.
//
// Thread safety: every function may be called from any thread; they block for the store.
#pragma once

#include <cstdint>

#include "app/commands/context.h"

namespace app::commands {

// The open conflicts, newest first; [] without an active account.
CommandResult list_conflicts(const CommandContext& ctx);

// Marks the conflict as dismissed (an unknown id changes nothing) and recounts; answers null.
// Without an active account nothing is done. Errors: the store's.
CommandResult dismiss_conflict(const CommandContext& ctx, int64_t id);

}  // namespace app::commands
