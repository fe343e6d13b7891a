// Owners of threads. Every thread of the program has one owner that joins it: an account runtime
// its sync loop, a component object its worker, and the process (`process_threads`) the rest —
// background tasks and the few threads that outlive the object that started them (a file-system
// loop that must serve a program's last open file). No thread is ever detached.
//
// Thread safety: `DoneSignal` and `ThreadSet` may be used from any number of threads; a thread of a
// set may use its own set (it is never joined by itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ovra_core {

// A flag set once, which other threads wait for with a time limit.
class DoneSignal {
 public:
  void set();
  bool is_set() const;
  // True once set; false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Threads with one owner. Each runs until its function returns; a stop request asks it to return
// soon. Finished threads are joined at the next `spawn` or `adopt`.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  // Asks every thread to stop and joins them all.
  ~ThreadSet();

  // Starts `fn` on a thread of the set; `fn` should return soon after its token is stopped.
  void spawn(std::function<void(std::stop_token)> fn);

  // Takes over a running thread that sets `done` as it ends and ends on its own (the set cannot
  // ask it to stop).
  void adopt(std::thread thread, std::shared_ptr<const DoneSignal> done);

  // Asks every thread to stop and joins each that ends before `timeout` has passed, also threads
  // started meanwhile. True when none is left; threads still running stay in the set.
  bool stop_and_join(std::chrono::milliseconds timeout);

  // Threads started or adopted that have not ended yet.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<const DoneSignal> done;
    std::stop_source stop;
  };
  // Moves finished entries out (joined by the caller, outside the lock).
  std::list<Entry> take_finished();

  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

// The process's owner of every thread that no narrower owner holds. The program stops and joins
// it before it leaves main, and ends the process without waiting when a thread is still running
// then (static destruction would join it however long it takes).
ThreadSet& process_threads();

}  // namespace ovra_core
