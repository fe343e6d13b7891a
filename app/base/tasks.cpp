#include "app/base/tasks.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "ovra_core/log.h"
#include "ovra_core/threads.h"

namespace app::tasks {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect");

// Long enough for a task's last request to break off; tasks that take longer stay owned by the
// process, which then ends without waiting for them.
constexpr std::chrono::seconds kStopWait{30};

}  // namespace

void spawn(std::function<void(std::stop_token)> fn) {
  ovra_core::process_threads().spawn([fn = std::move(fn)](std::stop_token stop) {
    try {
      fn(std::move(stop));
    } catch (const std::exception& e) {
      kLog.error("background task failed", {{"error", std::string_view(e.what())}});
    }
  });
}

void stop_all() {
  if (!ovra_core::process_threads().stop_and_join(kStopWait)) {
    kLog.warn("background threads still running after the stop request",
              {{"threads", static_cast<int64_t>(ovra_core::process_threads().running())}});
  }
}

std::size_t running() { return ovra_core::process_threads().running(); }

}  // namespace app::tasks
