// The shared worker pool that runs the command tasks.
//
// A command may block its thread for a long time (a server request, a dialog on the main thread),
// and a blocked command must not hold up the ones sent after it. So the pool keeps a few threads
// warm and starts another whenever a job arrives while none is idle; threads beyond the warm ones
// leave after a while without work. Jobs are started in submission order; nothing waits for them
// and nothing cancels them.
//
// `shared_pool()` is the process's pool; tests make their own. `shutdown` refuses new jobs, lets
// the queued and running ones finish and joins every thread; the destructor does the same. The
// program shuts the shared pool down before it leaves main, so no job runs during static
// destruction. `drain` waits for the jobs in the same way but keeps the pool open: a job may hold
// the application, whose windows must come down on the loop's thread, so whoever lets the
// application go drains the pool first and no job is left to let it go last.
//
// Thread safety: every member function may be called from any thread, also from inside a job
// (except `shutdown`, `drain` and the destructor, which would wait for themselves).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::size_t warm_threads = 4;                 // kept even when idle
    std::size_t max_threads = 64;                 // beyond this, jobs queue until a thread is free
    std::chrono::milliseconds idle_exit{30'000};  // for threads beyond the warm ones
  };

  WorkerPool();
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (and `job` dropped) once `shutdown` has begun. An exception that leaves a
  // job is logged and swallowed.
  bool submit(Job job);

  // Refuses new jobs, waits for the queued and running ones, joins the threads. Idempotent.
  void shutdown();

  // Waits until no job is queued or running, also those submitted meanwhile; each job's captures
  // are gone by then. New jobs are still taken.
  void drain();

  // Threads alive now (for tests).
  std::size_t threads() const;

 private:
  void worker_loop();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;  // no job queued or running
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // threads that left on their own, to be joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process's pool, created on first use; see `shutdown` above.
WorkerPool& shared_pool();

}  // namespace app
