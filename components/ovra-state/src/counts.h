// What a store handle keeps in memory about its own writes, so the job runner's bookkeeping does
// not read the whole queue or every item row after each job.
//
// - The due-job scan: the oldest due job is found by walking the queue in id order from the last
//   job handed out, instead of sorting every due row. Valid while every pending job below that id
//   is known to wait until `wake_at`; anything else (a retry time passed, the clock went back, a
//   walk that found nothing) goes back to the full query once.
// - The item tally: the number of item rows, moved by the handle's own inserts and deletes.
//
// Thread safety: every member is used under its own mutex; nothing is held across a query except
// the scan's mutex, which only `next_due_job` holds while it queries.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ovra_state/store.h"

namespace ovra_state::internal {

struct DueJobScan {
  std::mutex mu;
  bool valid = false;
  // No pending job below this id is due before `wake_at` (empty: none waits).
  int64_t from_id = 0;
  std::string wake_at;
  // The latest time the queue was read or written at; an earlier one means the clock went back.
  std::string latest;

  void waits_until(const std::string& at) {
    if (wake_at.empty() || at < wake_at) wake_at = at;
  }
  void saw_time(const std::string& now) {
    if (now < latest) valid = false;
    if (now > latest) latest = now;
  }
};

// The item row count. A count read from the store is kept only when no write ran while it was
// read, so a write's own adjustment is never counted twice.
class ItemTally {
 public:
  void begin_write() {
    std::lock_guard lk(mu_);
    ++writers_;
    ++generation_;
  }
  // `delta`: rows added (negative: removed); none forgets the count.
  void end_write(std::optional<int64_t> delta) {
    std::lock_guard lk(mu_);
    --writers_;
    ++generation_;
    if (!delta) {
      count_.reset();
    } else if (count_) {
      *count_ += *delta;
    }
  }
  void forget() {
    std::lock_guard lk(mu_);
    ++generation_;
    count_.reset();
  }
  std::optional<int64_t> known() {
    std::lock_guard lk(mu_);
    return count_;
  }
  uint64_t before_count() {
    std::lock_guard lk(mu_);
    return writers_ == 0 ? generation_ : generation_ - 1;  // a running write spoils the ticket
  }
  void after_count(uint64_t ticket, int64_t n) {
    std::lock_guard lk(mu_);
    if (writers_ == 0 && generation_ == ticket) count_ = n;
  }

 private:
  std::mutex mu_;
  std::optional<int64_t> count_;
  uint64_t generation_ = 0;
  int writers_ = 0;
};

struct Tallies {
  DueJobScan due;
  ItemTally items;
};

}  // namespace ovra_state::internal
