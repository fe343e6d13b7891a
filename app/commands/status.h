// Commands on the active account's engine: its status for the settings window, and pause and
// resume for as long as the program runs.
//
// The engine handle is copied out of the application state under its own lock and used after the
// lock is released. Nothing here reads or writes the settings file: a pause made here is not
// remembered across a restart (the account's stored pause flag is the business of the account
// commands).
//
// Thread safety: every function may be called from any thread; `pause_sync` and `resume_sync`
// block their thread for the tray refresh.
#pragma once

#include <optional>
#include <string_view>

#include "app/accounts/runtimes.h"
#include "app/commands/context.h"
#include "ovra_sync/engine.h"

namespace app::commands {

// The answer of every command called with no application state (a context built without one).
inline constexpr std::string_view kNoAppState = "application state not available";

// A copy of the active account's engine, or none when no engine is active.
std::optional<ovra_sync::Engine> active_runtime(AppContext& app);

// The status reply: every field of one status snapshot of the active engine, or the status of no
// engine (nothing running, not signed in) when none is active. Never an error.
CommandResult get_status(const CommandContext& ctx);

// Pauses (resumes) the active engine, if any, then refreshes the tray and waits for it, so that
// the tray shows the new state before the answer. Answers null.
CommandResult pause_sync(const CommandContext& ctx);
CommandResult resume_sync(const CommandContext& ctx);

}  // namespace app::commands
