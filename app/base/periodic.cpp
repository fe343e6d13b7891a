#include "app/base/periodic.h"

namespace app {

PeriodicTask::PeriodicTask(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                           std::function<void()> fn)
    : wake_(std::make_unique<Wake>()) {
  thread_ = std::jthread(
      [wake = wake_.get(), first_delay, period, fn = std::move(fn)](std::stop_token stop) {
        auto delay = first_delay;
        while (true) {
          {
            std::unique_lock lock(wake->mu);
            // Nothing else wakes it: the wait ends with the delay or with a stop request.
            wake->cv.wait_for(lock, stop, delay, [] { return false; });
            if (stop.stop_requested()) return;
          }
          fn();
          delay = period;
        }
      });
}

void PeriodicTask::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace app
