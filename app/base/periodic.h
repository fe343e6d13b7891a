// A thread that runs a function after a first delay and then again a fixed time after each run
// ended, until it is stopped. Stopping wakes the wait at once and joins the thread (a run under
// way finishes first).
//
// Thread safety: `stop` and the destructor may be called from any thread but the task's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace app {

class PeriodicTask {
 public:
  PeriodicTask() = default;
  PeriodicTask(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
               std::function<void()> fn);
  PeriodicTask(PeriodicTask&&) = default;
  PeriodicTask& operator=(PeriodicTask&& other) noexcept {
    if (this != &other) {
      stop();  // the old thread uses the old wake-up; end it before that goes
      wake_ = std::move(other.wake_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~PeriodicTask() { stop(); }

  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  struct Wake {
    std::mutex mu;
    std::condition_variable_any cv;
  };
  std::unique_ptr<Wake> wake_;
  std::jthread thread_;
};

}  // namespace app
