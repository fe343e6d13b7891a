// The command dispatcher: every call a page makes to the native side, once the permission check
// has let it through, arrives here.
//
// `dispatch` matches the command name exactly against the table. An inline command runs at once
// on the calling thread; any other command moves the whole call onto the worker pool and the
// dispatcher returns without waiting. Either way the command answers through the call's resolver,
// exactly once. An unknown name leaves the call untouched and returns false: the caller then
// rejects it with "Command <name> not found". The dispatcher keeps no state and never looks at
// the arguments.
//
// Thread safety: `dispatch` may be called from any thread; calls are delivered on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/commands/args.h"
#include "app/commands/context.h"
#include "app/commands/table.h"
#include "app/worker_pool.h"

namespace app::main {

// One call as the bridge hands it over.
struct Invocation {
  std::string command;
  commands::Args args = commands::Args::from_json("{}");
  std::string window_label;
  std::string url;  // read from the calling webview, not from the page
  // Answers the call; called exactly once.
  std::move_only_function<void(commands::CommandResult)> resolve;
};

// What the dispatcher hands every command besides the call's own values.
struct Dispatcher {
  std::shared_ptr<AppContext> state;
  shell::App* app = nullptr;
  WorkerPool* pool = nullptr;  // the shared pool when null
  std::span<const commands::Entry> table = commands::command_table();
};

// True when the name is known and the call was taken over (answered inline or handed to a
// task); false, with `call` untouched, when it is not.
bool dispatch(const Dispatcher& dispatcher, Invocation& call);

}  // namespace app::main
