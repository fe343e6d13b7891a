#include "app/commands/tray_refresh.h"

#include <memory>
#include <mutex>
#include <utility>

namespace app::tray {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const RefreshHook>& hook_slot() {
  static std::shared_ptr<const RefreshHook> slot;
  return slot;
}

}  // namespace

void set_refresh_hook(RefreshHook hook) {
  auto next = hook ? std::make_shared<const RefreshHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

void refresh() {
  std::shared_ptr<const RefreshHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  // Run outside the lock: the refresh may take a while (it waits for the main thread).
  if (hook) (*hook)();
}

}  // namespace app::tray
