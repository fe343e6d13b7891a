// A small deterministic generator for the seeded random tests: a seed replays the same draws on
// every machine (the standard distributions differ between libraries).
//
// Thread safety: one generator per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace convergence {

class Draw {
 public:
  explicit Draw(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

}  // namespace convergence
