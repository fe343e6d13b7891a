/*
 * Joins the shell's two hooks, command delivery and the permission check, to the program's command
 * tables and its settings. A delivered call is looked up by name, gets a context built from the
 * dispatcher and the call, and runs in place or in a pool job through one helper, so both routes
 * answer alike. The permission side asks the list first and then narrows its answer for remote
 * pages on loopback hosts.
 */
#include "app/bridge/invoke_handler.h"

#include <utility>

#include "app/permissions/acl.h"
#include "app/permissions/trusted_origins.h"
#include "app/settings/web_url.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace app::main {
namespace {

void run_call(const commands::Entry& entry, const commands::CommandContext& ctx,
              const shell::Invocation& call) {
  // A byte payload becomes a marker only: args_json is not parsed for such a call.
  commands::Args args = call.call.bytes_payload ? commands::Args::bytes_payload()
                                                : commands::Args::from_json(call.call.args_json);
  commands::CommandResult result = entry.run(entry, ctx, args);
  if (result) {
    call.resolver.resolve(*result);
  } else {
    call.resolver.reject(std::move(result.error()));
  }
}

}  // namespace

bool dispatch(const Dispatcher& dispatcher, shell::Invocation& call) {
  const std::string& name = call.call.command;
  // The prefix picks one table for good: a "plugin:" name absent from the plugin table is not
  // searched for in the main one.
  const commands::Entry* entry = name.starts_with("plugin:")
                                     ? commands::find_command(dispatcher.plugins, name)
                                     : commands::find_command(dispatcher.table, name);
  if (entry == nullptr) return false;
  commands::CommandContext ctx{dispatcher.state, dispatcher.app, call.call.window_label,
                               call.call.url};
  if (entry->mode == commands::Mode::kInline) {
    run_call(*entry, ctx, call);
    return true;
  }
  // The job keeps `entry` as a plain pointer, so the table's storage must outlive the queued work.
  WorkerPool& pool = dispatcher.pool != nullptr ? *dispatcher.pool : shared_pool();
  // A pool that is shutting down drops the job; the resolver then rejects the call on its own.
  pool.submit(
      [entry, ctx = std::move(ctx), owned = std::move(call)] { run_call(*entry, ctx, owned); });
  return true;
}

bool invoke_handler(shell::Application& app, shell::Invocation& call) {
  Dispatcher dispatcher{app.state<AppContext>(), app.shared_from_this(), nullptr,
                        commands::command_table(), commands::plugin_table()};
  return dispatch(dispatcher, call);
}

bool state_permission_check(AppContext* state, std::string_view command,
                            std::string_view window_label, std::string_view url) {
  // Caller holds what the list judges by; a local page skips the loopback test below.
  acl::Caller caller{window_label, url, shell::is_local_url(url)};
  if (!acl::check(acl::command_permission_list(), command, caller)) return false;
  // The list admits loopback pages on any port; any local user can serve one.
  if (!caller.local) {
    auto page = parse_web_url(url);
    // An address that does not parse is refused. For a loopback page the configured servers alone
    // decide, so a null state refuses it; other remote pages keep the list's yes.
    if (!page || commands::is_loopback_host(page->host)) {
      return page && state != nullptr && commands::loopback_origin_trusted(*state, url);
    }
  }
  return true;
}

bool permission_check(std::string_view command, std::string_view window_label,
                      std::string_view url) {
  return state_permission_check(nullptr, command, window_label, url);
}

void install_command_hooks(shell::Application& app) {
  // Held weakly, since the application keeps these handlers: a shared pointer in them would keep
  // it alive for ever.
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  app.on_command([weak](shell::Invocation& call) {
    auto strong = weak.lock();
    return strong != nullptr && invoke_handler(*strong, call);
  });
  app.on_permission_check(
      [weak](std::string_view command, std::string_view window_label, std::string_view url) {
        auto strong = weak.lock();
        // The shared pointer keeps the state alive while the check uses it through a raw one.
        auto state = strong != nullptr ? strong->state<AppContext>() : nullptr;
        return state_permission_check(state.get(), command, window_label, url);
      });
}

}  // namespace app::main
