// An unbounded multi-producer, single-consumer channel.
//
// `make_channel<T>()` returns a `Sender` (copyable; one per producer) and a `Receiver` (move-only).
// Sending never blocks. Values arrive in the order they were sent. When every `Sender` is gone (or
// the receiver called `close()`), the receiver drains what is queued and then sees `kClosed`. When
// the `Receiver` is gone, sends are discarded and return false.
//
// A consumer that waits on several channels at once (and on a deadline) gives each of them the
// same `Notifier`: every send and every close bumps the notifier's generation, so the consumer
// reads the generation, polls each channel with `try_recv()`, and, when none had anything, waits
// with `Notifier::wait_until(generation, deadline)` without losing a wake-up.
//
// Thread safety: every member function may be called from any thread; one `Sender` or `Receiver`
// object must not be assigned to while another thread uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace ovra_core {

// Wakes one consumer when any of the channels it listens to changes.
class Notifier {
 public:
  uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  void notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Waits until the generation differs from `seen` or the deadline passes. True when it moved.
  bool wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

enum class RecvError {
  kEmpty,    // try_recv: nothing queued right now
  kTimeout,  // recv_until: the deadline passed with nothing queued
  kClosed,   // nothing queued and nothing will come
};

namespace channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;  // the receiver refuses further values
  std::shared_ptr<Notifier> notifier;

  bool finished() const { return closed || senders == 0; }

  void wake() {
    cv.notify_all();
    if (notifier) notifier->notify();
  }
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel; `notifier`, when given, is bumped on every send and close.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<Notifier> notifier = nullptr);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value. False (and the value is dropped) when the receiver is gone or closed.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->closed) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->wake();
    return true;
  }

  // True when sends are no longer accepted.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive || state_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::shared_ptr<Notifier>);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->wake();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::kClosed);
    std::lock_guard lock(state_->mu);
    return take_locked(RecvError::kEmpty);
  }

  // Waits for a value until the deadline.
  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::kClosed);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, deadline,
                          [&] { return !state_->queue.empty() || state_->finished(); });
    return take_locked(RecvError::kTimeout);
  }

  // Waits for a value for as long as a sender may still send one.
  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::kClosed);
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->finished(); });
    return take_locked(RecvError::kClosed);
  }

  // Refuses further values; what is already queued can still be received.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->wake();
  }

  // True when nothing is queued and nothing more can arrive.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->queue.empty() && state_->finished();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::shared_ptr<Notifier>);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> take_locked(RecvError when_empty) {
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    return std::unexpected(state_->finished() ? RecvError::kClosed : when_empty);
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<Notifier> notifier) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->notifier = std::move(notifier);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ovra_core
