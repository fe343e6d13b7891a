#include "app/invoke_handler.h"

#include <utility>

namespace app::main {
namespace {

void run_call(const commands::Entry& entry, commands::CommandContext ctx, Invocation& call) {
  commands::CommandResult result = entry.run(entry, ctx, call.args);
  if (call.resolve) call.resolve(std::move(result));
}

}  // namespace

bool dispatch(const Dispatcher& dispatcher, Invocation& call) {
  const commands::Entry* entry = commands::find_command(dispatcher.table, call.command);
  if (entry == nullptr) return false;
  commands::CommandContext ctx{dispatcher.state, dispatcher.app, call.window_label, call.url};
  if (entry->mode == commands::Mode::kInline) {
    run_call(*entry, std::move(ctx), call);
    return true;
  }
  WorkerPool& pool = dispatcher.pool != nullptr ? *dispatcher.pool : shared_pool();
  auto job = [entry, ctx = std::move(ctx), owned = std::move(call)]() mutable {
    run_call(*entry, std::move(ctx), owned);
  };
  if (!pool.submit(std::move(job))) {
    // The pool is shutting down (program exit): the job and its resolver are gone, and with them
    // the page's call, which ends with its page.
  }
  return true;
}

}  // namespace app::main
