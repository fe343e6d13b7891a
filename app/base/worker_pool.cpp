/*
 * Starts submitted jobs in queue order on threads created on demand. Submitting queues the job,
 * adds a thread when the idle ones cannot cover the queue, and joins threads that have left; a
 * worker alternates between taking a job and waiting for one. The queue, thread lists and counters
 * share one mutex, which is released while a job runs.
 */
#include "app/base/worker_pool.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "ovra_core/log.h"

namespace app {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect");

}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(Job job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // Threads that left on their own are joined here, outside the lock (below).
    for (auto id : exited_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        finished.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    exited_.clear();
    // A notified thread still counts as idle until it wakes, so the test is against the queue
    // length: with two idle threads and three queued jobs, 2 < 3 starts another. The floor of one
    // keeps a limit of zero from leaving jobs without a thread.
    if (idle_ < queue_.size() && alive_ < std::max<std::size_t>(options_.max_threads, 1)) {
      ++alive_;
      threads_.emplace_back([this] { worker_loop(); });
    }
  }
  cv_.notify_one();
  for (auto& t : finished) t.join();
  return true;
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        kLog.error("worker job failed", {{"error", std::string_view(e.what())}});
      } catch (...) {
        kLog.error("worker job failed", {{"error", std::string_view("unknown exception")}});
      }
      job = nullptr;  // the job's captures die outside the lock
      lock.lock();
      if (--running_ == 0 && queue_.empty()) drained_.notify_all();
      continue;
    }
    // Reached only with an empty queue, so jobs accepted before shutdown still run.
    if (stopping_) break;
    ++idle_;
    bool woke;
    if (alive_ > options_.warm_threads) {
      woke = cv_.wait_for(lock, options_.idle_exit, [&] { return stopping_ || !queue_.empty(); });
    } else {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      woke = true;
    }
    --idle_;
    // Several threads can time out together, so the count is checked again: with four warm and six
    // alive, two leave and the third finds 4 > 4 false and stays.
    if (!woke && alive_ > options_.warm_threads) {
      --alive_;
      if (!stopping_) exited_.push_back(std::this_thread::get_id());
      return;
    }
  }
  --alive_;
}

void WorkerPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Jobs still running may not submit any more, so the thread list only shrinks from here on.
  {
    std::lock_guard lock(mu_);
    // The threads are joined from a local list after the lock is released, since workers need the
    // mutex to finish.
    all.swap(threads_);
    exited_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::drain() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

WorkerPool& shared_pool() {
  // Destroyed at exit (joining what is left); the program shuts it down before that.
  static WorkerPool pool;
  return pool;
}

}  // namespace app
