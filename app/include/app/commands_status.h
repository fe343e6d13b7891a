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

#include "app/command_reply.h"
#include "app/runtimes.h"
#include "ovra_sync/engine.h"

namespace app::commands {

// A copy of the active account's engine, or none when no engine is active.
std::optional<ovra_sync::Engine> active_runtime(AppContext& app);

// The status reply: every field of one status snapshot of the active engine, or the status of no
// engine (nothing running, not signed in) when none is active. Never an error.
Reply get_status(AppContext& app);

// Pauses (resumes) the active engine, if any, then refreshes the tray and waits for it, so that
// the tray shows the new state before the answer. Answers null.
Reply pause_sync(AppContext& app);
Reply resume_sync(AppContext& app);

}  // namespace app::commands
