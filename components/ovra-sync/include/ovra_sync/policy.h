// How long the engine waits after a failure: the retry delay of a failed job and the backoff of
// the poll tick after a failed change poll, and the bounds of a server's Retry-After, which the
// application's reads honour too. Pure functions; the poll backoff takes its jitter and its
// failure counter from the caller.
//
// A server's Retry-After is honoured but never beyond one day, and the poll backoff is never
// shorter than one second, so a hostile or broken reply can neither park the queue for ages nor
// make the sync loop spin.
//
// Thread safety: pure functions.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <chrono>
#include <cstdint>

#include "ovra_api/api_error.h"
#include "ovra_core/error.h"
#include "ovra_sync/clock.h"

namespace ovra_sync::engine {

// The longest delay any policy returns (one day).
inline constexpr int64_t kMaxRetryDelaySecs = 86'400;

// A server's Retry-After in seconds, as every retry honours it: at least `floor`, at most one day
// (a value past any real wait, up to the largest the header can carry, is one day).
int64_t clamp_retry_after(uint64_t secs, int64_t floor);

// The first `ApiError` in the error's chain of causes, or nullptr.
const ovra_api::ApiError* find_api_error(const ovra_core::Error& error);

// Delay in seconds before a failed job runs again; `attempts` is the job's failure count before
// this failure. Uses `retry_delay_secs` when the chain holds an `ApiError`, else 25 * 5^n capped
// at one day.
int64_t job_retry_delay_secs(const ovra_core::Error& error, int64_t attempts);

// The job delay for an `ApiError`: Locked 300; RateLimited the server's seconds within [5, 86400];
// Api 403 25 * 5^n up to 3600; Api 413/415 86400; anything else 25 * 5^n up to 86400.
int64_t retry_delay_secs(const ovra_api::ApiError& error, int64_t attempts);

// The delay before the next poll tick after a failed change poll. Advances `failures`
// (saturating) and uses its old value n: RateLimited the server's seconds within [1, 86400]; Api
// 502/503/504 60 + 240 * j; otherwise 5 * 2^min(n, 16) capped at 300, times 0.8 + 0.4 * j while
// below the cap. `jitter` is clamped to [0, 1]; the result is rounded, halves away from zero.
std::chrono::seconds poll_backoff_secs(uint32_t& failures, const ovra_api::ApiError* error,
                                       double jitter);

// The poll tick's jitter from a wall-clock reading: the sub-second nanoseconds modulo 1000,
// divided by 1000; 0 for a time before 1970.
double poll_jitter(UtcTime now);

}  // namespace ovra_sync::engine
