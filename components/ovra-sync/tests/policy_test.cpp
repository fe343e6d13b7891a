/*
 * Pins down how long to wait after a failure, for jobs and for polling. Job delays are looked up
 * from an error and an attempt count, with the ApiError searched for through the wrapping around
 * it. Poll delays come from a failure counter that the call itself advances, an optional ApiError
 * and a jitter fraction, which poll_jitter derives from a clock reading. Jitter is passed in as a
 * plain number, so the results are exact and the tests need no real clock or sleeping.
 */
#include "ovra_sync/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovra_sync::engine {
namespace {

using ovra_api::ApiError;
using namespace std::chrono_literals;

// Puts two context layers over the ApiError, so a delay that looked only at the outermost error
// would miss it and fall back to the plain ladder.
ovra_core::Error wrapped(ApiError e) {
  return ovra_api::to_error(std::move(e)).context("get item").context("download");
}

struct LadderCase {
  int64_t attempts;
  int64_t plain;      // no ApiError in the chain
  int64_t forbidden;  // Api 403
};

class JobRetryLadderTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(JobRetryLadderTest, FollowsTheLadder) {
  const LadderCase& c = GetParam();
  EXPECT_EQ(job_retry_delay_secs(ovra_core::Error("disk full"), c.attempts), c.plain);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::network("reset")), c.attempts), c.plain);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::api(500, "boom")), c.attempts), c.plain);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::api(403, "no")), c.attempts), c.forbidden);
  // A lock waits a flat 300 s whatever the attempt count, and the 413 and 415 cases below go
  // straight to one day.
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::locked(7)), c.attempts), 300);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::api(413, "big")), c.attempts), 86'400);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::api(415, "type")), c.attempts), 86'400);
}

// Plain delays are 25 s times 5 per attempt, capped at a day: attempt 5 gives 78'125, attempt 6
// would give 390'625 and becomes 86'400. A 403 follows the same steps but stops at 3'600. Negative
// counts act as 0, and INT64_MAX must reach the cap without overflowing.
INSTANTIATE_TEST_SUITE_P(
    Table, JobRetryLadderTest,
    ::testing::Values(LadderCase{-1, 25, 25}, LadderCase{0, 25, 25}, LadderCase{1, 125, 125},
                      LadderCase{2, 625, 625}, LadderCase{3, 3'125, 3'125},
                      LadderCase{4, 15'625, 3'600}, LadderCase{5, 78'125, 3'600},
                      LadderCase{6, 86'400, 3'600}, LadderCase{12, 86'400, 3'600},
                      LadderCase{40, 86'400, 3'600}, LadderCase{INT64_MAX, 86'400, 3'600},
                      LadderCase{INT64_MIN, 25, 25}));

// Ten runs have nine waits between them, attempts 0 to 8: 25 + 125 + 625 + 3'125 + 15'625 + 78'125
// = 97'650, plus three capped days of 86'400.
TEST(JobRetryTest, TenRunsOfADefaultErrorWaitTheDocumentedTotal) {
  int64_t total = 0;
  for (int64_t a = 0; a < 9; ++a) total += job_retry_delay_secs(ovra_core::Error("x"), a);
  EXPECT_EQ(total, 356'850);
}

// The server's wait replaces the ladder, so the attempt count has no effect: 120 s at attempt 9
// stays 120, where the ladder would give a day.
TEST(JobRetryTest, RateLimitedHasAFloorOfFiveAndACapOfOneDay) {
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::rate_limited(0)), 3), 5);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::rate_limited(2)), 0), 5);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::rate_limited(120)), 9), 120);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::rate_limited(86'401)), 0), 86'400);
  EXPECT_EQ(job_retry_delay_secs(wrapped(ApiError::rate_limited(UINT64_MAX)), 0), 86'400);
}

TEST(JobRetryTest, FindsAnApiErrorWrappedInsideAnotherError) {
  ovra_core::Error inner = wrapped(ApiError::locked(1));
  ovra_core::Error outer = ovra_core::Error::from(inner, "upload failed").context("upload");
  ASSERT_NE(find_api_error(outer), nullptr);
  EXPECT_TRUE(find_api_error(outer)->is(ApiError::Kind::kLocked));
  // At attempt 8 the plain ladder would give 86'400, so 300 shows that the nested lock error was
  // found.
  EXPECT_EQ(job_retry_delay_secs(outer, 8), 300);
  EXPECT_EQ(find_api_error(ovra_core::Error("text only")), nullptr);
}

struct BackoffCase {
  uint32_t failures;
  double jitter;
  int64_t secs;
};

class PollBackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(PollBackoffTest, GeneralFormula) {
  const BackoffCase& c = GetParam();
  // The call changes its counter argument, so each check starts from a fresh copy.
  uint32_t failures = c.failures;
  EXPECT_EQ(poll_backoff_secs(failures, nullptr, c.jitter).count(), c.secs)
      << "n=" << c.failures << " j=" << c.jitter;
  // The counter saturates at its maximum; wrapping to 0 would drop the next wait back to the
  // shortest step.
  EXPECT_EQ(failures, c.failures == UINT32_MAX ? UINT32_MAX : c.failures + 1);
  // A non-gateway API error takes the same path.
  failures = c.failures;
  const ApiError e500 = ApiError::api(500, "boom");
  EXPECT_EQ(poll_backoff_secs(failures, &e500, c.jitter).count(), c.secs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollBackoffTest,
    ::testing::Values(BackoffCase{0, 0.0, 4}, BackoffCase{0, 0.5, 5}, BackoffCase{0, 0.9, 6},
                      BackoffCase{1, 0.0, 8}, BackoffCase{1, 0.5, 10}, BackoffCase{1, 0.9, 12},
                      BackoffCase{2, 0.0, 16}, BackoffCase{2, 0.5, 20}, BackoffCase{2, 0.9, 23},
                      BackoffCase{3, 0.9, 46}, BackoffCase{4, 0.9, 93}, BackoffCase{5, 0.0, 128},
                      BackoffCase{5, 0.9, 186}, BackoffCase{6, 0.0, 300}, BackoffCase{6, 0.9, 300},
                      BackoffCase{12, 0.5, 300}, BackoffCase{UINT32_MAX, 0.7, 300},
                      BackoffCase{0, 1.7, 6}, BackoffCase{0, -3.0, 4},
                      BackoffCase{0, std::numeric_limits<double>::quiet_NaN(), 4},
                      BackoffCase{0, std::numeric_limits<double>::infinity(), 6}));

// Gateway waits are 60 + 240 * jitter seconds and ignore the failure count, which still goes up on
// each call.
TEST(PollBackoffTest, GatewayErrors) {
  for (uint16_t status : {uint16_t{502}, uint16_t{503}, uint16_t{504}}) {
    uint32_t failures = 3;
    const ApiError e = ApiError::api(status, "");
    EXPECT_EQ(poll_backoff_secs(failures, &e, 0.0), 60s);
    EXPECT_EQ(failures, 4u);
    EXPECT_EQ(poll_backoff_secs(failures, &e, 0.5), 180s);
    EXPECT_EQ(poll_backoff_secs(failures, &e, 0.9), 276s);
  }
}

TEST(PollBackoffTest, HalvesRoundAwayFromZero) {
  // 240 * 3/32 + 60 = 82.5 exactly: rounding to even or truncating would give 82.
  uint32_t failures = 0;
  const ApiError e = ApiError::api(503, "");
  EXPECT_EQ(poll_backoff_secs(failures, &e, 0.09375), 83s);
  // 240 * 1/32 + 60 = 67.5.
  EXPECT_EQ(poll_backoff_secs(failures, &e, 0.03125), 68s);
}

TEST(PollBackoffTest, RetryAfterIsHonouredWithinOneSecondAndOneDay) {
  struct Case {
    uint64_t retry_after;
    int64_t secs;
  };
  for (const Case& c : {Case{2, 2}, Case{120, 120}, Case{0, 1}, Case{86'400, 86'400},
                        Case{86'401, 86'400}, Case{UINT64_MAX, 86'400}}) {
    // Nine failures would give 300 s by the general formula, so these results show that the
    // server's value wins over both the count and the jitter.
    uint32_t failures = 9;
    const ApiError e = ApiError::rate_limited(c.retry_after);
    EXPECT_EQ(poll_backoff_secs(failures, &e, 0.5).count(), c.secs) << c.retry_after;
    EXPECT_EQ(failures, 10u);
  }
}

// Only the last three digits of the nanoseconds count, as thousandths: 123'456'789 leaves 789, so
// 0.789.
TEST(PollJitterTest, ComesFromTheSubSecondNanoseconds) {
  const UtcTime base(std::chrono::seconds(1'700'000'000));
  EXPECT_DOUBLE_EQ(poll_jitter(base), 0.0);
  EXPECT_DOUBLE_EQ(poll_jitter(base + 900ns), 0.9);
  EXPECT_DOUBLE_EQ(poll_jitter(base + 123'456'789ns), 0.789);
  EXPECT_DOUBLE_EQ(poll_jitter(UtcTime(-1500ns)), 0.0);  // before 1970

  // Jitter from a clock reading drives the backoff: n = 2, j = 0.9 gives 23 s.
  uint32_t failures = 2;
  EXPECT_EQ(poll_backoff_secs(failures, nullptr, poll_jitter(base + 7'000'000'900ns)), 23s);
}

}  // namespace
}  // namespace ovra_sync::engine
