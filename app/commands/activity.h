// The activity log: the newest jobs of the active account's job queue, for the settings window.
//
// Thread safety: may be called from any thread. The store handle is copied out of the application
// state under its lock; the query runs after the lock is released.
#pragma once

#include <cstdint>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"

namespace app::commands {

inline constexpr int64_t kActivityLogLimit = 100;

// The newest jobs (at most 100, highest id first), each {attempts, id, kind, last_error, state};
// an empty array when no account runs. A failed query answers with the store's message.
CommandResult get_activity_log(const CommandContext& ctx);

}  // namespace app::commands
