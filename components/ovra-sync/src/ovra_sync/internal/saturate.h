// Saturating conversions from floating point to integers: NaN and negative values give 0, values
// beyond the range give the largest value. Halves round away from zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace ovra_sync::detail {

inline uint64_t round_to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  const double r = std::round(v);
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

inline int64_t saturating_add(int64_t a, uint64_t b) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  if (a < 0) {
    // a + b cannot overflow downwards; it overflows upwards only if b is huge.
    const uint64_t room = static_cast<uint64_t>(kMax) + static_cast<uint64_t>(-(a + 1)) + 1;
    return b >= room ? kMax : static_cast<int64_t>(static_cast<uint64_t>(a) + b);
  }
  const uint64_t room = static_cast<uint64_t>(kMax - a);
  return b >= room ? kMax : a + static_cast<int64_t>(b);
}

}  // namespace ovra_sync::detail
