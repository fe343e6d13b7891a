// Background tasks of the application: work that is started and left alone (the Cloud Files connect
// job, its session and state-database watch, one hydration per fetch request).
//
// Each task runs on a thread of its own, owned by the process (`ovra_core::process_threads`).
// Nobody waits for a task's result; `stop_all` asks every task to stop and joins them (program
// exit, the end of a test). Finished tasks are joined at the next `spawn`. The program calls
// `stop_all` before it leaves main: a task still running during static destruction could use state
// already destroyed.
//
// Thread safety: every function may be called from any thread, also from inside a task.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

namespace app::tasks {

// Starts `fn` on a new thread; `fn` should return soon after its stop token is triggered.
void spawn(std::function<void(std::stop_token)> fn);

// Requests every running task to stop and joins them, also tasks they start meanwhile. A task that
// has not returned 30 seconds after the request is logged and stays owned by the process.
void stop_all();

// Tasks started and not yet finished.
std::size_t running();

}  // namespace app::tasks
