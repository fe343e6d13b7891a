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
// (the mount goes), the log is flushed, then the process ends; when threads of the process are
// still running then, it ends without waiting for them (`end_if_threads_remain`).
//
// Thread safety: `run_program` runs on the process's main thread; the rest on the main thread
// inside the loop unless said otherwise.
#pragma once

#include <string_view>

#include "app/accounts/runtimes.h"
#include "app/base/logging.h"
#include "app/permissions/generated_context.h"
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

// Ends the process at once with `code` when threads owned by the process
// (`ovra_core::process_threads`) are still running after the exit path asked them to stop: joining
// them while the static objects go would keep a process without windows alive, holding the
// single-instance lock, for as long as they run (a file-system loop serving another program's
// open file, a call stuck in the kernel). Flushes `log` first. Returns when none is left.
void end_if_threads_remain(int code, const logging::LogGuard& log);

// The whole program; returns the process's exit code when the loop could not start.
int run_program();

}  // namespace app::main
