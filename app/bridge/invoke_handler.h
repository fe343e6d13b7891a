// The command dispatcher: every call a page makes to the native side, once the permission check
// has let it through, arrives here.
//
// `dispatch` matches the command name exactly against the table (and the few plugin commands the
// program's pages call, app/commands/plugins.h). An inline command runs at once
// on the calling thread; any other command moves the whole call onto the worker pool and the
// dispatcher returns without waiting. Either way the command answers through the call's resolver:
// its JSON value resolves the page's promise, its error text rejects it. An unknown name leaves
// the call untouched and returns false: the shell then rejects it with "Command <name> not
// found". The dispatcher keeps no state and never looks at the arguments.
//
// `install_command_hooks` makes `invoke_handler` the application's command handler and the
// permission list (app/permissions/acl.h) its permission check.
//
// Thread safety: `dispatch` may be called from any thread; the shell delivers calls on the main
// thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/base/worker_pool.h"
#include "app/bridge/command_table.h"
#include "app/commands/plugins.h"
#include "app/commands/table.h"
#include "shell/ipc.h"

namespace shell {
class Application;
}  // namespace shell

namespace app::main {

// What the dispatcher hands every command besides the call's own values.
struct Dispatcher {
  std::shared_ptr<AppContext> state;
  std::shared_ptr<shell::Application> app;
  WorkerPool* pool = nullptr;  // the shared pool when null
  std::span<const commands::Entry> table = commands::command_table();
  // The plugin commands the program's pages use ("plugin:..."); no other plugin command exists.
  std::span<const commands::Entry> plugins = commands::plugin_table();
};

// True when the name is known and the call was taken over (answered inline or handed to a
// task); false, with `call` untouched, when it is not.
bool dispatch(const Dispatcher& dispatcher, shell::Invocation& call);

// The program's command handler: the fifty commands, with the application's managed
// `AppContext`, on the shared worker pool.
bool invoke_handler(shell::Application& app, shell::Invocation& call);

// The program's permission check: is `command` admitted for the window at `url`? A page on a
// loopback host is admitted only at a loopback server configured explicitly
// (`commands::loopback_origin_trusted` of `state`; never without a state).
bool state_permission_check(AppContext* state, std::string_view command,
                            std::string_view window_label, std::string_view url);
// The same without an application state: no loopback page is admitted.
bool permission_check(std::string_view command, std::string_view window_label,
                      std::string_view url);

// Installs both on `app` (before it runs).
void install_command_hooks(shell::Application& app);

}  // namespace app::main
