// The desktop program: start-up, the set-up step that runs once the window loop is ready, and the
// exit path.
//
// Start-up: logging, the package-identity line, the settings, the single-instance guard (one
// program per data folder; a second start asks the first to show its window and exits), the
// application state, the generated context (built on a thread with an 8 MiB stack), the shell
// application with its hooks, then the loop. The set-up step builds the tray, starts the tray
// refresh and the update check, keeps the application handle for notification clicks, opens the
// first window ("main" when some account is paired, "login" otherwise), and starts the account
// runtimes in a task. On exit the loops and runtimes are stopped, the sync root is disconnected
// (the mount goes), the log is flushed, then the process ends.
//
// Thread safety: `run_program` runs on the process's main thread; the rest on the main thread
// inside the loop unless said otherwise.
#pragma once

#include <string_view>

#include "app/generated_context.h"
#include "app/runtimes.h"
#include "shell/app.h"

namespace app::main {

// The first window of a start: "main" when some account has a stored token, else "login".
std::string_view first_window(AppContext& context);

// The set-up step (see above). An error stops the program.
std::expected<void, std::string> setup(shell::Application& app, std::shared_ptr<AppContext> context,
                                       const GeneratedContext& generated);

// Hands `app` the state, the command and window hooks, the set-up step and the exit path (loops
// and runtimes stopped, the sync root disconnected); `generated` must outlive the application.
void assemble(shell::Application& app, std::shared_ptr<AppContext> context,
              const GeneratedContext& generated);

// The whole program; returns the process's exit code when the loop could not start.
int run_program();

}  // namespace app::main
