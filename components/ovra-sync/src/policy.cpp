/*
 * Works out how many seconds to wait before a failed job or poll is tried again. For jobs, an API
 * error is dug out of the wrapped error, and its kind and status choose a fixed wait, the server's
 * own hint or exponential growth. Polls use a jittered backoff driven by a failure count the
 * caller owns, which the caller must set back to 0 after a success.
 */
#include "ovra_sync/policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ovra_sync/internal/saturate.h"

namespace ovra_sync::engine {
namespace {

using ovra_api::ApiError;

// min(25 * 5^min(attempts, 12), limit); 25 * 5^12 fits comfortably in 64 bits.
int64_t exponential_delay(int64_t attempts, int64_t limit) {
  // Negative attempts count as 0. With a limit of 3600, attempts 3 gives 3125 and attempts 4
  // (15625) is cut to 3600.
  const int64_t n = std::clamp<int64_t>(attempts, 0, 12);
  int64_t d = 25;
  for (int64_t i = 0; i < n; ++i) d *= 5;
  return std::min(d, limit);
}

}  // namespace

int64_t clamp_retry_after(uint64_t secs, int64_t floor) {
  // Capped while still unsigned, so a huge value cannot turn negative in the cast.
  const uint64_t capped = std::min<uint64_t>(secs, static_cast<uint64_t>(kMaxRetryDelaySecs));
  return std::max(static_cast<int64_t>(capped), floor);
}

const ApiError* find_api_error(const ovra_core::Error& error) {
  if (const ApiError* api = error.find<ApiError>()) return api;
  // A cause that is itself an engine error (an error wrapped whole into another).
  if (const ovra_core::Error* inner = error.find<ovra_core::Error>()) return find_api_error(*inner);
  return nullptr;
}

int64_t retry_delay_secs(const ApiError& error, int64_t attempts) {
  switch (error.kind()) {
    case ApiError::Kind::kLocked:
      return 300;
    case ApiError::Kind::kRateLimited:
      return clamp_retry_after(error.retry_after_seconds(), 5);
    case ApiError::Kind::kApi:
      if (error.status() == 403) return exponential_delay(attempts, 3'600);
      if (error.status() == 413 || error.status() == 415) return 86'400;
      return exponential_delay(attempts, 86'400);
    default:
      return exponential_delay(attempts, 86'400);
  }
}

int64_t job_retry_delay_secs(const ovra_core::Error& error, int64_t attempts) {
  if (const ApiError* api = find_api_error(error)) return retry_delay_secs(*api, attempts);
  return exponential_delay(attempts, 86'400);
}

std::chrono::seconds poll_backoff_secs(uint32_t& failures, const ApiError* error, double jitter) {
  const uint32_t n = failures;
  // Stops at the maximum, since wrapping to 0 would bring back the shortest wait.
  if (failures != std::numeric_limits<uint32_t>::max()) ++failures;
  const double j = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);

  if (error != nullptr && error->is(ApiError::Kind::kRateLimited)) {
    return std::chrono::seconds(clamp_retry_after(error->retry_after_seconds(), 1));
  }
  double delay;
  if (error != nullptr && error->is(ApiError::Kind::kApi) &&
      (error->status() == 502 || error->status() == 503 || error->status() == 504)) {
    delay = 240.0 * j + 60.0;
  } else {
    // n is the count before this failure: 0 gives 5 seconds, 5 gives 160, which jitter spreads
    // over 128 to 192, and 6 gives 320, cut to an unjittered 300.
    delay = std::min(std::exp2(static_cast<double>(std::min<uint32_t>(n, 16))) * 5.0, 300.0);
    if (delay < 300.0) delay *= j * 0.4 + 0.8;
  }
  const uint64_t secs = detail::round_to_u64(delay);
  return std::chrono::seconds(
      std::clamp<uint64_t>(secs, 1, static_cast<uint64_t>(kMaxRetryDelaySecs)));
}

double poll_jitter(UtcTime now) {
  // A negative count would leave a negative remainder below.
  if (now.time_since_epoch().count() < 0) return 0.0;
  const auto ns = static_cast<int64_t>(now.time_since_epoch().count() % 1'000'000'000);
  return static_cast<double>(ns % 1'000) / 1'000.0;
}

}  // namespace ovra_sync::engine
