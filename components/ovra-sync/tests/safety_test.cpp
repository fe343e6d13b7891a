/*
 * Tests the guard that holds back local deletions before they are propagated. Deletions are
 * queued, mark_started begins a 60 s grace, and take_ready_deletes then returns either the entries
 * held for 120 s or an alert text. An unreachable root, or too many deletions within 300 s
 * compared with the synced count, trips the guard, which then releases nothing until mark_started
 * is called again. A fake clock drives the timing, so the tests can stop exactly on a limit.
 */
#include "ovra_sync/safety.h"

#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "ovra_core/log.h"
#include "test_support.h"

namespace ovra_sync::safety {
namespace {

using namespace std::chrono_literals;
using ovra_sync::testing::FakeClock;
using ovra_sync::testing::ScratchDir;

class SafetyGuardTest : public ::testing::Test {
 protected:
  // The guard takes its time from clock_, so clock_ must be declared, and thereby constructed,
  // before guard_.
  SafetyGuardTest() : guard_(new_guard({}, clock_.clock())) {}

  std::filesystem::path missing(const std::string& name) const { return root_.path() / name; }

  // Queues `n` deletions of files that do not exist, named f<first>...
  void queue_missing(int n, int first = 0) {
    // Choose `first` so that ulids do not overlap with earlier calls: a ulid already in the queue
    // is not added a second time.
    for (int i = first; i < first + n; ++i) {
      queue_pending_delete(guard_, "ULID" + std::to_string(i), missing("f" + std::to_string(i)));
    }
  }

  // Starts the loop long enough ago that the grace is over.
  void start_and_leave_grace() {
    // Order matters: the grace is counted from mark_started, so time advanced before it would not
    // shorten the grace.
    mark_started(guard_);
    clock_.advance(60s);
  }

  // Runs one pass that is expected not to alert; an alert fails the test and yields an empty list.
  // The streamed get<std::string> is evaluated only on failure, so it does not throw when the list
  // is present. A guard that has already tripped also returns an empty list here, not its old
  // alert.
  std::vector<PendingDelete> released(uint64_t synced) {
    auto r = take_ready_deletes(guard_, root_.path(), synced);
    EXPECT_TRUE(std::holds_alternative<std::vector<PendingDelete>>(r)) << std::get<std::string>(r);
    if (!std::holds_alternative<std::vector<PendingDelete>>(r)) return {};
    return std::get<std::vector<PendingDelete>>(r);
  }

  std::vector<std::string> queued_ulids() {
    // Copies the ulids out in queue order, so the result does not depend on the state after the
    // read ends.
    return guard_.state->read([](const SafetyState& s) {
      std::vector<std::string> out;
      for (const auto& p : s.pending_deletes) out.push_back(p.item_ulid);
      return out;
    });
  }

  FakeClock clock_;
  ScratchDir root_;
  SafetyGuard guard_;
};

TEST_F(SafetyGuardTest, FreshGuardIsInGraceAndReleasesNothing) {
  // Without a start time the guard counts as being in grace, however much time passes: the hour
  // below is far beyond both the grace and the hold.
  EXPECT_EQ(snapshot(guard_), (SafetySnapshot{std::nullopt, true, 0, 0, std::nullopt}));
  queue_missing(1);
  clock_.advance(1h);
  EXPECT_TRUE(released(100).empty());
  EXPECT_EQ(snapshot(guard_).pending_deletes, 1u);
}

TEST_F(SafetyGuardTest, GraceLastsSixtyWholeSecondsAndLeavesQueueAlone) {
  queue_missing(1);
  // 200 s is past the 120 s hold, so the grace alone can block the release below.
  clock_.advance(200s);  // the entry is old enough
  mark_started(guard_);
  // 59.999 s counts as 59 whole seconds; one more millisecond makes it 60 and ends the grace.
  clock_.advance(59'999ms);
  EXPECT_TRUE(snapshot(guard_).in_initial_grace);
  EXPECT_TRUE(released(100).empty());
  EXPECT_EQ(queued_ulids(), std::vector<std::string>{"ULID0"});
  clock_.advance(1ms);
  EXPECT_FALSE(snapshot(guard_).in_initial_grace);
  EXPECT_EQ(released(100).size(), 1u);
}

TEST_F(SafetyGuardTest, HoldNeedsOneHundredTwentyWholeSeconds) {
  start_and_leave_grace();
  queue_missing(1);
  // Ages are cut down to whole seconds, so 119.9 s is still below the hold of 120.
  clock_.advance(119'900ms);  // age 119
  EXPECT_TRUE(released(100).empty());
  EXPECT_EQ(queued_ulids().size(), 1u);
  clock_.advance(100ms);
  auto ready = released(100);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].item_ulid, "ULID0");
  EXPECT_EQ(ready[0].path, missing("f0"));
  // A released entry leaves the queue, so the caller now holds the only record of it.
  EXPECT_TRUE(queued_ulids().empty());
}

TEST_F(SafetyGuardTest, FileThatCameBackIsDroppedSilently) {
  start_and_leave_grace();
  ovra_core::log::ScopedCapture capture;
  queue_missing(2);
  // Recreating the file cancels its deletion. The next pass removes the entry after 10 s, without
  // waiting for the hold, and ULID0 keeps its place and age.
  std::ofstream(missing("f1")) << "back";
  clock_.advance(10s);
  EXPECT_TRUE(released(100).empty());
  EXPECT_EQ(queued_ulids(), std::vector<std::string>{"ULID0"});
  clock_.advance(120s);
  auto ready = released(100);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].item_ulid, "ULID0");
  // Covers both passes: neither the dropped entry nor the normal release writes a log event.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(SafetyGuardTest, OneEntryPerItemKeepsFirstPathAndTime) {
  queue_pending_delete(guard_, "A", missing("first"));
  const UtcTime first_time = clock_.now();
  clock_.advance(30s);
  // Ignored as a repeat. Taking the new path or time would restart the hold of a deletion already
  // waiting.
  queue_pending_delete(guard_, "A", missing("second"));
  queue_pending_delete(guard_, "a", missing("other"));  // byte-exact comparison
  guard_.state->read([&](const SafetyState& s) {
    ASSERT_EQ(s.pending_deletes.size(), 2u);
    EXPECT_EQ(s.pending_deletes[0].path, missing("first"));
    EXPECT_EQ(s.pending_deletes[0].queued_at, first_time);
    EXPECT_EQ(s.pending_deletes[1].item_ulid, "a");
  });
}

// A deletion seen earlier than it is queued (the engine was busy meanwhile) is held from when it
// was seen; a time past the guard's clock is taken as now, so no hold is ever cut short.
TEST_F(SafetyGuardTest, AQueuedDeletionIsHeldFromWhenItWasSeen) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> seen;  // relative to the queueing
    std::chrono::seconds held_from;
  };
  const Case cases[] = {
      {"unstamped", std::nullopt, 0s},
      {"seen before", -61s, -61s},
      {"seen now", 0s, 0s},
      {"stamped ahead of the clock", 30s, 0s},
  };
  start_and_leave_grace();
  // Each case ends with its entry released, so the queue is empty again and back() is the entry
  // just added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ulid = std::string("U-") + c.name;
    const UtcTime now = clock_.now();
    std::optional<UtcTime> seen;
    if (c.seen) seen = now + *c.seen;
    queue_pending_delete(guard_, ulid, missing(ulid), seen);
    const auto entries = pending_deletes(guard_);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().item_ulid, ulid);
    // The hold starts at the earlier of the seen time and now; an unstamped deletion starts at
    // now.
    EXPECT_EQ(entries.back().queued_at, now + c.held_from);
    // Released exactly one hold after that time, not before.
    clock_.advance(120s + c.held_from - 1s);
    // In the case seen 61 s earlier, the clock has moved 120 - 61 - 1 = 58 s, so the age is 119
    // and the entry waits. One second later it is 120 and is released.
    EXPECT_TRUE(released(100).empty());
    clock_.advance(1s);
    auto ready = released(100);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].item_ulid, ulid);
  }
}

struct RatioCase {
  int deletions;
  uint64_t synced;
  bool trips;
  std::string percentage;  // shown in the alert when it trips
};

// Inherits the clock, root and guard of the plain fixture, and gtest builds a new set for each
// parameter.
class SafetyRatioTest : public SafetyGuardTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(SafetyRatioTest, TripsOnlyAboveRatioAndMinimumCount) {
  const RatioCase& c = GetParam();
  start_and_leave_grace();
  queue_missing(c.deletions);
  // Brings the whole queue to the hold at once, so the ratio is judged on one batch.
  clock_.advance(120s);
  auto r = take_ready_deletes(guard_, root_.path(), c.synced);
  if (!c.trips) {
    ASSERT_TRUE(std::holds_alternative<std::vector<PendingDelete>>(r));
    EXPECT_EQ(std::get<std::vector<PendingDelete>>(r).size(), static_cast<size_t>(c.deletions));
    EXPECT_EQ(snapshot(guard_).recent_propagated_deletes, static_cast<uint64_t>(c.deletions));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r),
            "Schutz ausgelöst: " + std::to_string(c.deletions) +
                " Löschungen innerhalb 5 Min "
                "würden " +
                c.percentage + " % der " + std::to_string(c.synced) +
                " synchronisierten Dateien betreffen (Limit 10 %). Sync gestoppt — bitte prüfen.");
  const SafetySnapshot snap = snapshot(guard_);
  EXPECT_EQ(snap.tripped_alert, std::get<std::string>(r));
  // A trip is all or nothing: the deletions are back in the queue and none of them counts as
  // propagated.
  EXPECT_EQ(snap.pending_deletes, static_cast<uint64_t>(c.deletions));
  EXPECT_EQ(snap.recent_propagated_deletes, 0u);
}

// Tripping needs at least 5 deletions and a ratio above 10 %. 4 of 10 is 40 % but too few; 5 of 50
// is exactly the limit and passes. 5 of 49 is about 10.2 % and trips although the alert prints 10.
// With 0 synced files there is no ratio to exceed, so 50 deletions go through.
INSTANTIATE_TEST_SUITE_P(Cases, SafetyRatioTest,
                         ::testing::Values(RatioCase{4, 10, false, ""},   // below min_count
                                           RatioCase{5, 50, false, ""},   // exactly 10 %
                                           RatioCase{6, 50, true, "12"},  //
                                           RatioCase{5, 49, true, "10"},  // unrounded ratio counts
                                           RatioCase{5, 40, true, "13"},  // 12.5 rounds up
                                           RatioCase{50, 0, false, ""}    // nothing counted
                                           ));

TEST_F(SafetyGuardTest, TripRequeuesReadyBehindWaitingLogsOnceAndBlocksUntilRestart) {
  start_and_leave_grace();
  ovra_core::log::ScopedCapture capture;
  // Six of 50 is 12 %, enough to trip once these have been held for 120 s.
  queue_missing(6, 0);
  const UtcTime first_queued = clock_.now();
  clock_.advance(120s);
  queue_missing(2, 10);  // young ones, still waiting
  auto r = take_ready_deletes(guard_, root_.path(), 50);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  // The two waiting entries stay in front and the six ready ones are put back behind them, so
  // queue order is not age order after a trip.
  EXPECT_EQ(queued_ulids(), (std::vector<std::string>{"ULID10", "ULID11", "ULID0", "ULID1", "ULID2",
                                                      "ULID3", "ULID4", "ULID5"}));
  // Re-queued entries keep the time they were first queued.
  guard_.state->read([&](const SafetyState& s) {
    // Starts at 2 to skip the waiting entries. Keeping the old time means the hold does not begin
    // again after a restart.
    for (size_t i = 2; i < s.pending_deletes.size(); ++i) {
      EXPECT_EQ(s.pending_deletes[i].queued_at, first_queued) << i;
    }
  });
  auto warns = capture.find(std::get<std::string>(r), "ovra_sync::safety");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, ovra_core::log::Level::kWarn);
  EXPECT_TRUE(warns[0].fields.empty());

  // Tripped: nothing is released, no new alert, queue untouched even for files that came back.
  std::ofstream(missing("f0")) << "back";
  clock_.advance(1h);
  EXPECT_TRUE(released(50).empty());
  // The entry for f0 is still there because a tripped guard returns before checking which files
  // exist.
  EXPECT_EQ(queued_ulids().size(), 8u);
  EXPECT_EQ(capture.find(std::get<std::string>(r)).size(), 1u);
  queue_missing(1, 20);  // still accepted while tripped
  EXPECT_EQ(snapshot(guard_).pending_deletes, 9u);

  // A new start clears the alert (and begins a new grace).
  mark_started(guard_);
  EXPECT_EQ(snapshot(guard_).tripped_alert, std::nullopt);
  clock_.advance(60s);
  // f0 came back and is dropped; ULID20 is too young.
  EXPECT_EQ(released(1000).size(), 7u);
  EXPECT_EQ(queued_ulids(), std::vector<std::string>{"ULID20"});
}

TEST_F(SafetyGuardTest, WindowKeepsReleaseAtCutoffAndPrunesOlderOnes) {
  start_and_leave_grace();
  queue_missing(3, 0);
  clock_.advance(120s);
  // 3 of 10 is 30 %, but the count is below the minimum of 5. The release is remembered and counts
  // towards later passes.
  ASSERT_EQ(released(10).size(), 3u);  // 3 < min_count

  // Two more become ready exactly one window later: the three earlier releases still count.
  clock_.advance(180s);
  queue_missing(2, 10);
  EXPECT_TRUE(released(10).empty());  // not ready yet: age 0
  clock_.advance(120s);               // now exactly 300 s after the first release
  // The 180 s and 120 s steps add up to 300 s since the first release, and a release exactly on
  // the cutoff still counts. 3 earlier plus 2 new make 5 of 10, which trips.
  auto r = take_ready_deletes(guard_, root_.path(), 10);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("Schutz ausgelöst: 5 Löschungen"), std::string::npos);
}

TEST_F(SafetyGuardTest, ReleasesOlderThanTheWindowArePruned) {
  start_and_leave_grace();
  queue_missing(3, 0);
  clock_.advance(120s);
  ASSERT_EQ(released(10).size(), 3u);
  queue_missing(2, 10);
  clock_.advance(300s);
  // One nanosecond past the window drops the three earlier releases. Still counted, they would
  // bring the total to 5 of 10 and trip the guard.
  clock_.advance(1ns);
  EXPECT_EQ(released(10).size(), 2u);
  EXPECT_EQ(snapshot(guard_).recent_propagated_deletes, 2u);
}

TEST_F(SafetyGuardTest, UnreachableRootAlertsEveryPassAndStaysTripped) {
  start_and_leave_grace();
  queue_missing(1);
  // The entry is past the hold, so the bad root alone keeps it from being released.
  clock_.advance(200s);
  const std::filesystem::path file_root = root_.path() / "plain-file";
  std::ofstream(file_root) << "x";
  const std::filesystem::path link_root = root_.path() / "dangling";
  std::filesystem::create_directory_symlink(root_.path() / "nowhere", link_root);
  const std::filesystem::path gone = root_.path() / "gone";

  // Covers a missing path, a plain file and a link whose target does not exist. Under such a root
  // the synced files would look deleted.
  for (const auto& bad : {gone, file_root, link_root}) {
    for (int pass = 0; pass < 2; ++pass) {
      auto r = take_ready_deletes(guard_, bad, 100);
      // Unlike a ratio trip, a bad root produces the alert again on the second pass, and the
      // stored alert follows the latest root.
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
      EXPECT_EQ(std::get<std::string>(r),
                "Sync-Ordner '" + bad.string() +
                    "' nicht erreichbar — Schutz aktiv: keine Löschungen werden propagiert");
      EXPECT_EQ(snapshot(guard_).tripped_alert, std::get<std::string>(r));
    }
  }
  std::filesystem::create_directory(gone);
  EXPECT_TRUE(released(100).empty());  // folder is back, guard stays tripped
  // The alerts did not use up the entry; it is still waiting for a restart.
  EXPECT_EQ(snapshot(guard_).pending_deletes, 1u);
}

TEST_F(SafetyGuardTest, UnreachableAlertShowsARootThatIsNotUtf8AsValidText) {
  const std::filesystem::path bad = root_.path() / "caf\xE9";  // Latin-1, not UTF-8
  // The guard was never started and is still in grace, so this alert also shows that the root is
  // checked before the grace.
  auto r = take_ready_deletes(guard_, bad, 100);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  // The invalid byte E9 is replaced by EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_NE(std::get<std::string>(r).find("caf\xEF\xBF\xBD' nicht erreichbar"), std::string::npos);
  // The status reply can carry it.
  EXPECT_NO_THROW((void)to_json(snapshot(guard_)).dump());
}

TEST_F(SafetyGuardTest, LinkToDirectoryCountsAsReachable) {
  start_and_leave_grace();
  const std::filesystem::path link = root_.path() / "link";
  std::filesystem::create_directory_symlink(root_.path(), link);
  auto r = take_ready_deletes(guard_, link, 10);
  // The queue is empty, so the type of the result is what counts: a list means the link was
  // followed to its directory.
  EXPECT_TRUE(std::holds_alternative<std::vector<PendingDelete>>(r));
}

TEST(SafetySnapshotTest, JsonKeepsKeyOrderAndUsesZ) {
  SafetySnapshot s{UtcTime(std::chrono::seconds(1'700'000'000)) + 500ms, false, 3, 7, "alarm"};
  // Comparing the dumped text rather than parsed values makes key order and the millisecond form
  // part of the check.
  EXPECT_EQ(to_json(s).dump(),
            R"({"started_at":"2023-11-14T22:13:20.500Z","in_initial_grace":false,)"
            R"("pending_deletes":3,"recent_propagated_deletes":7,"tripped_alert":"alarm"})");
  // Unset values are written as null, so the keys are present in either case.
  EXPECT_EQ(to_json(SafetySnapshot{}).dump(),
            R"({"started_at":null,"in_initial_grace":false,"pending_deletes":0,)"
            R"("recent_propagated_deletes":0,"tripped_alert":null})");
}

TEST(SafetyAlertTest, PercentageSaturatesInsteadOfOverflowing) {
  // The arguments are count, window in seconds, synced files and limit: 300 s is shown as 5 Min,
  // 0.1 as 10 %, and 6 of 50 gives 12 %.
  EXPECT_EQ(trip_alert(6, 300, 50, 0.1),
            "Schutz ausgelöst: 6 Löschungen innerhalb 5 Min würden 12 % der 50 synchronisierten "
            "Dateien betreffen (Limit 10 %). Sync gestoppt — bitte prüfen.");
  // The true percentage is 100 times UINT64_MAX, which does not fit in 64 bits, so the text stops
  // at the largest value instead of wrapping round to a small one.
  EXPECT_NE(trip_alert(UINT64_MAX, 300, 1, 0.1).find("würden 18446744073709551615 %"),
            std::string::npos);
}

}  // namespace
}  // namespace ovra_sync::safety
