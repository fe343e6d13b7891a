// The engine's wall clock, injectable so that the rules that depend on time (the mass-delete
// guard's grace, hold and window; the poll backoff's jitter) can be tested without waiting.
//
// Thread safety: a `WallClock` is called from any thread that runs engine work; the function it
// holds must be thread-safe. The system clock is.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <functional>

#include "ovra_core/timestamp.h"

namespace ovra_sync {

using UtcTime = ovra_core::timestamp::UtcTime;

// Returns the current UTC time. Never empty once built by `system_wall_clock` or a test.
using WallClock = std::function<UtcTime()>;

// The real clock (`ovra_core::timestamp::now`).
WallClock system_wall_clock();

}  // namespace ovra_sync
