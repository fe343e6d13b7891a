// A value behind its own lock: the engine's shared records (settings and status behind a
// read-write lock, the guard state and the upload chunk size behind a plain mutex) and each field
// of the application's state.
//
// Thread safety: every access goes through `read` (shared where the mutex allows it) or `write`
// (exclusive). The callback runs with the lock held, so it must only touch memory: no network,
// no waiting on another lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace ovra_core {

template <class T, class Mutex = std::shared_mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Calls f(const T&) under a shared lock (exclusive for a plain mutex) and returns its result,
  // which must not refer into the value.
  template <class F>
  decltype(auto) read(F&& f) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mu_);
      return std::forward<F>(f)(std::as_const(value_));
    } else {
      std::unique_lock lock(mu_);
      return std::forward<F>(f)(std::as_const(value_));
    }
  }

  // Calls f(T&) under the exclusive lock and returns its result.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }

  // A copy of the whole value, taken under one hold of the lock.
  T copy() const {
    return read([](const T& v) { return v; });
  }

  // Replaces the whole value.
  void set(T v) {
    write([&](T& cur) { cur = std::move(v); });
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace ovra_core
