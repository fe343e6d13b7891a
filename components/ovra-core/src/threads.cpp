/*
 * Runs threads as a set that can be stopped and joined together. spawn and adopt add entries to a
 * list guarded by a mutex, and first take out those whose done signal is set, which they join at
 * the end. Joining and waiting happen on entries moved out of the list, with the mutex free,
 * because a thread being waited for may itself call into the set. A spawned thread sets its signal
 * as its last step, so a join after the signal is short.
 */
#include "ovra_core/threads.h"

#include <utility>

namespace ovra_core {

void DoneSignal::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool DoneSignal::wait_for(std::chrono::milliseconds timeout) const {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool DoneSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // The flag is tested before any sleep, so a signal already set gives true even when the deadline
  // has passed.
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

ThreadSet::~ThreadSet() {
  // A thread may spawn others while it is being joined, so passes repeat until one finds the list
  // empty.
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(entries_);
    }
    if (taken.empty()) return;
    for (auto& e : taken) {
      // Adopted entries carry no stop state and can only be waited for.
      if (e.stop.stop_possible()) e.stop.request_stop();
    }
    for (auto& e : taken) e.thread.join();
  }
}

std::list<ThreadSet::Entry> ThreadSet::take_finished() {
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done->is_set()) finished.splice(finished.end(), entries_, it);
    it = next;
  }
  return finished;
}

void ThreadSet::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished = take_finished();
  auto done = std::make_shared<DoneSignal>();
  std::stop_source stop;
  {
    // Started under the lock, so the thread is in the set before it runs: a thread that stops its
    // own set at once must find itself there.
    std::lock_guard lock(mu_);
    std::thread thread([fn = std::move(fn), token = stop.get_token(), done]() mutable {
      fn(std::move(token));
      fn = nullptr;  // what the function held goes before the thread counts as ended
      done->set();
    });
    entries_.push_back(Entry{std::move(thread), std::move(done), std::move(stop)});
  }
  for (auto& e : finished) e.thread.join();
}

void ThreadSet::adopt(std::thread thread, std::shared_ptr<const DoneSignal> done) {
  std::list<Entry> finished = take_finished();
  {
    std::lock_guard lock(mu_);
    entries_.push_back(
        Entry{std::move(thread), std::move(done), std::stop_source(std::nostopstate)});
  }
  for (auto& e : finished) e.thread.join();
}

bool ThreadSet::stop_and_join(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto self = std::this_thread::get_id();
  std::list<Entry> left;  // still running at the deadline, or the calling thread itself
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(entries_);
    }
    if (taken.empty()) break;
    for (auto& e : taken) {
      if (e.stop.stop_possible()) e.stop.request_stop();
    }
    for (auto it = taken.begin(); it != taken.end();) {
      auto next = std::next(it);
      // A thread cannot join itself, so its own entry is kept.
      if (it->thread.get_id() == self || !it->done->wait_until(deadline)) {
        left.splice(left.end(), taken, it);
      } else {
        it->thread.join();
      }
      it = next;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  std::lock_guard lock(mu_);
  // The list may have gained threads since the last swap, so both lists must be empty for true.
  const bool none_left = left.empty() && entries_.empty();
  entries_.splice(entries_.end(), left);
  return none_left;
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.done->is_set() ? 0 : 1;
  return n;
}

ThreadSet& process_threads() {
  static ThreadSet set;
  return set;
}

}  // namespace ovra_core
