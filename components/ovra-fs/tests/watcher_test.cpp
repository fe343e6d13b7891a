// clang-format off
#include "ovra_core/log.h"  // before <filesystem>, see watcher.cpp
#include "ovra_fs/watcher.h"
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

#include "temp_dir.h"

namespace ovra_fs::watcher {
namespace {

using namespace std::chrono_literals;
using ovra_core::log::ScopedCapture;
namespace fs = std::filesystem;

// A monotonic clock that only moves when the test says so.
struct FakeClock {
  std::shared_ptr<IgnoreSet::TimePoint> now =
      std::make_shared<IgnoreSet::TimePoint>(std::chrono::steady_clock::time_point{} + 1000h);
  IgnoreSet::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

TEST(PathKeyTest, ComparesComponentWise) {
  EXPECT_EQ(path_key("/a/b"), "/a/b");
  EXPECT_EQ(path_key("/a//b/"), "/a/b");
  EXPECT_EQ(path_key("/a/./b"), "/a/b");
  EXPECT_EQ(path_key("//a"), "/a");
  EXPECT_EQ(path_key("/"), "/");
  EXPECT_EQ(path_key("a/b"), "a/b");
  EXPECT_EQ(path_key("./a"), "./a");  // a leading "." of a relative path stays
  EXPECT_EQ(path_key("a/../b"), "a/../b");
  EXPECT_NE(path_key("/A/b"), path_key("/a/b"));   // case-sensitive
  EXPECT_NE(path_key("/a\\b"), path_key("/a/b"));  // a backslash is a name character here
}

TEST(IgnoreSetTest, PathIsIgnoredUntilItsExpiryExactly) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  ignore_path(set, "/sync/a.txt", 15);
  EXPECT_TRUE(is_ignored(set, "/sync/a.txt"));
  EXPECT_TRUE(is_ignored(set, "/sync//a.txt"));  // same path, other spelling
  EXPECT_FALSE(is_ignored(set, "/sync/A.txt"));
  clock.advance(15s - 1ns);
  EXPECT_TRUE(is_ignored(set, "/sync/a.txt"));  // every event within the period is dropped
  EXPECT_TRUE(is_ignored(set, "/sync/a.txt"));
  clock.advance(1ns);  // expiry equal to now: expired
  EXPECT_FALSE(is_ignored(set, "/sync/a.txt"));
}

TEST(IgnoreSetTest, AMissPurgesEveryExpiredEntry) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  for (int i = 0; i < 50; ++i) ignore_path(set, "/sync/f" + std::to_string(i), 15);
  ignore_path(set, "/sync/long", 600);
  EXPECT_EQ(set.size(), 51u);
  clock.advance(20s);
  EXPECT_EQ(set.size(), 51u);  // nothing is purged until a lookup misses
  EXPECT_TRUE(is_ignored(set, "/sync/long"));
  EXPECT_EQ(set.size(), 51u);  // a hit does not purge
  EXPECT_FALSE(is_ignored(set, "/sync/other"));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(is_ignored(set, "/sync/long"));
}

TEST(IgnoreSetTest, PurgeExpiredLetsOnlyExpiredEntriesGo) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  for (int i = 0; i < 1000; ++i) set.ignore_writes("/sync/f" + std::to_string(i), 15);
  ignore_path(set, "/sync/long", 600);
  set.purge_expired();
  EXPECT_EQ(set.size(), 1001u);  // none expired yet
  clock.advance(15s);
  set.purge_expired();
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.is_removal_ignored("/sync/long"));
  clock.advance(600s);
  set.purge_expired();
  EXPECT_EQ(set.size(), 0u);
  ignore_path(set, "/sync/again", 15);  // an emptied set takes entries as before
  EXPECT_TRUE(is_ignored(set, "/sync/again"));
}

// A writer that hides a large tree path by path while nothing is looked up (a long reconcile, a
// placeholder pass) does not keep every entry it ever made: once a shard has grown, an entry made
// drops the expired ones, and what is active stays.
TEST(IgnoreSetTest, EntriesMadeAfterOthersExpiredDropThemWithoutALookup) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  for (int i = 0; i < 20000; ++i) set.ignore_writes("/sync/old" + std::to_string(i), 15);
  ignore_path(set, "/sync/long", 600);
  EXPECT_EQ(set.size(), 20001u);  // nothing expired yet
  clock.advance(15s);
  for (int i = 0; i < 20000; ++i) set.ignore_writes("/sync/new" + std::to_string(i), 15);
  EXPECT_LE(set.size(), 24000u) << "the expired entries are still held";
  for (int i = 0; i < 20000; i += 7) {
    ASSERT_TRUE(is_ignored(set, "/sync/new" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(set.is_removal_ignored("/sync/long"));
  EXPECT_FALSE(is_ignored(set, "/sync/old1"));
  EXPECT_EQ(set.size(), 20001u);
}

// Someone else changed a path the program wrote: its entry hides nothing from then on, of either
// kind, but still says that the file there was the program's until it would have expired; a new
// entry hides again.
TEST(IgnoreSetTest, AForgottenEntryHidesNothingButStillNamesTheProgramsFile) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  set.ignore_writes("/sync/placed", 60);
  ignore_path(set, "/sync/written", 60);
  set.forget("/sync/placed");
  set.forget("/sync/written");
  set.forget("/sync/never");
  for (const char* p : {"/sync/placed", "/sync/written"}) {
    EXPECT_FALSE(is_ignored(set, p)) << p;
    EXPECT_FALSE(set.is_removal_ignored(p)) << p;
    EXPECT_TRUE(set.made_by_program(p)) << p;
  }
  EXPECT_FALSE(set.made_by_program("/sync/never"));
  set.ignore_writes("/sync/written", 60);
  EXPECT_TRUE(is_ignored(set, "/sync/written"));
  clock.advance(60s);
  EXPECT_FALSE(set.made_by_program("/sync/placed"));
}

TEST(IgnoreSetTest, LaterRecordReplacesTheExpiryEvenWhenEarlier) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  ignore_path(set, "/sync/h", 600);
  ignore_path(set, "/sync/h", 60);
  clock.advance(60s);
  EXPECT_FALSE(is_ignored(set, "/sync/h"));
  EXPECT_EQ(set.size(), 0u);
}

TEST(IgnoreSetTest, HugeDurationsSaturate) {
  FakeClock clock;
  IgnoreSet set(clock.clock());
  ignore_path(set, "/sync/x", std::numeric_limits<uint64_t>::max());
  clock.advance(100000h);
  EXPECT_TRUE(is_ignored(set, "/sync/x"));
}

TEST(IgnoreSetTest, ConcurrentWritersAndReader) {
  IgnoreSet set;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&set, t] {
      for (int i = 0; i < 500; ++i) ignore_path(set, fmt::format("/s/{}/{}", t, i), 60);
    });
  }
  for (int i = 0; i < 500; ++i) (void)is_ignored(set, fmt::format("/s/none/{}", i));
  writers.clear();
  EXPECT_EQ(set.size(), 2000u);
  EXPECT_TRUE(is_ignored(set, "/s/3/499"));
}

// What the program wrote under an entry is compared with the file once the path is no longer
// ignored: a change the entry hid comes back, the program's own write does not.
TEST(IgnoreSetTest, AWriteHiddenByItsEntryIsHandedBackOnceTheEntryHasExpired) {
  ovra_fs::testing::TempDir dir;
  auto write = [](const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  const fs::path kept = dir / "kept.txt", edited = dir / "edited.txt", gone = dir / "gone.txt",
                 longer = dir / "longer.txt";
  for (const fs::path& p : {kept, edited, gone, longer}) write(p, "engine's bytes");
  FakeClock clock;
  IgnoreSet set(clock.clock());
  EXPECT_EQ(set.next_write_check(), std::nullopt);
  for (const fs::path& p : {kept, edited, gone, longer}) {
    set.ignore_written(p, 5, fsutil::file_fingerprint(p));
  }
  set.ignore(longer, 60);  // another writer hides it for longer
  EXPECT_TRUE(set.is_ignored(edited));
  EXPECT_EQ(set.next_write_check(), std::chrono::nanoseconds(5s));

  write(edited, "the user's save");
  fs::remove(gone);
  write(longer, "the user's too");
  clock.advance(2s);
  EXPECT_TRUE(set.take_changed_writes().empty());  // still hidden
  EXPECT_EQ(set.next_write_check(), std::chrono::nanoseconds(3s));

  clock.advance(3s);
  EXPECT_EQ(set.next_write_check(), std::chrono::nanoseconds(0));
  auto changed = set.take_changed_writes();
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<fs::path>{edited, gone}));
  EXPECT_TRUE(set.take_changed_writes().empty());  // handed back once
  EXPECT_EQ(set.next_write_check(), std::chrono::nanoseconds(55s));

  clock.advance(55s);
  EXPECT_EQ(set.take_changed_writes(), (std::vector<fs::path>{longer}));
  EXPECT_EQ(set.next_write_check(), std::nullopt);
}

TEST(IgnoreSetTest, ALaterWriteReplacesWhatIsRemembered) {
  ovra_fs::testing::TempDir dir;
  const fs::path p = dir / "a.txt";
  std::ofstream(p) << "first";
  FakeClock clock;
  IgnoreSet set(clock.clock());
  set.ignore_written(p, 5, fsutil::file_fingerprint(p));
  std::ofstream(p, std::ios::trunc) << "second download";
  set.ignore_written(p, 5, fsutil::file_fingerprint(p));
  clock.advance(5s);
  EXPECT_TRUE(set.take_changed_writes().empty());
  EXPECT_FALSE(set.is_ignored(p));
}

// A path someone else changes, whose change the watcher reports by itself: nothing is handed back
// for it once the entry expires, while the writes of other paths still are.
TEST(IgnoreSetTest, ADroppedWriteIsNeverHandedBack) {
  ovra_fs::testing::TempDir dir;
  const fs::path renamed = dir / "renamed.txt", edited = dir / "edited.txt";
  for (const fs::path& p : {renamed, edited}) std::ofstream(p) << "engine's bytes";
  FakeClock clock;
  IgnoreSet set(clock.clock());
  for (const fs::path& p : {renamed, edited}) set.ignore_written(p, 5, fsutil::file_fingerprint(p));
  set.forget(renamed);
  set.drop_written(renamed);
  fs::rename(renamed, dir / "on.txt");
  std::ofstream(edited, std::ios::trunc) << "the user's save";
  clock.advance(5s);
  EXPECT_EQ(set.take_changed_writes(), (std::vector<fs::path>{edited}));
  EXPECT_EQ(set.next_write_check(), std::nullopt);
}

class FilterTest : public ::testing::Test {
 protected:
  FilterTest() {
    auto [tx, rx] = ovra_core::make_channel<LocalEvent>();
    rx_.emplace(std::move(rx));
    handler_.emplace(EventHandler{std::move(tx), std::make_shared<IgnoreSet>(clock_.clock())});
  }

  std::vector<LocalEvent> drain() {
    std::vector<LocalEvent> out;
    while (auto ev = rx_->try_recv()) out.push_back(std::move(*ev));
    return out;
  }

  void deliver(std::vector<DebouncedEvent> events) { (*handler_)(Batch(std::move(events))); }
  void ignore(const fs::path& p) { ignore_path(*handler_->ignore, p, 15); }

  FakeClock clock_;
  std::optional<ovra_core::Receiver<LocalEvent>> rx_;
  std::optional<EventHandler> handler_;
};

LocalEvent created(fs::path p) { return {LocalEvent::Created{std::move(p)}}; }
LocalEvent modified(fs::path p) { return {LocalEvent::Modified{std::move(p)}}; }
LocalEvent removed(fs::path p) { return {LocalEvent::Removed{std::move(p)}}; }
LocalEvent renamed(fs::path a, fs::path b) {
  return {LocalEvent::Renamed{std::move(a), std::move(b)}};
}

// A writer that only makes or fills a file (a placeholder, a hydration) hides those events, never
// a user's removal of the file; an entry that also covers removals is not weakened by it.
TEST_F(FilterTest, WritesOnlyEntriesLetRemovalsThrough) {
  IgnoreSet& set = *handler_->ignore;
  set.ignore_writes("/s/ph", 60);
  set.ignore("/s/gone", 15);
  set.ignore_writes("/s/gone", 60);
  deliver({DebouncedEvent::create("/s/ph"), DebouncedEvent::modified(ModifyKind::kData, "/s/ph"),
           DebouncedEvent::remove("/s/ph"), DebouncedEvent::remove("/s/gone"),
           DebouncedEvent::renamed(RenameMode::kFrom, {"/s/ph"})});
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], removed("/s/ph"));
  EXPECT_EQ(got[1], removed("/s/ph"));
  EXPECT_TRUE(set.is_removal_ignored("/s/gone"));
  // Renaming such a file away is the user's too; the program's own renames cover both paths.
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {"/s/ph", "/s/renamed"}),
           DebouncedEvent::renamed(RenameMode::kBoth, {"/s/gone", "/s/moved"})});
  EXPECT_EQ(drain(), (std::vector{renamed("/s/ph", "/s/renamed")}));
  clock_.advance(15s);
  EXPECT_FALSE(set.is_removal_ignored("/s/gone"));
  EXPECT_FALSE(set.is_ignored("/s/gone"));
}

// With a clock, every removal it reports carries the time it reported it (the hold of a delete
// runs from then); the other kinds carry no time.
TEST_F(FilterTest, RemovalsAreStampedWithTheHandlersClock) {
  auto now = std::make_shared<ovra_core::timestamp::UtcTime>(std::chrono::seconds(1'700'000'000));
  handler_->clock = [now] { return *now; };
  const fs::path part = "/s/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v7";
  deliver({DebouncedEvent::remove("/s/a"), DebouncedEvent::create("/s/b"),
           DebouncedEvent::modified(ModifyKind::kData, "/s/b")});
  const auto first = *now;
  *now += 61s;
  deliver({DebouncedEvent::renamed(RenameMode::kFrom, {"/s/c"}),
           DebouncedEvent::renamed(RenameMode::kBoth, {"/s/d", part}),
           DebouncedEvent::renamed(RenameMode::kBoth, {"/s/e", "/s/f"})});
  const auto stamped = [](fs::path p, ovra_core::timestamp::UtcTime at) {
    return LocalEvent{LocalEvent::Removed{std::move(p), at}};
  };
  EXPECT_EQ(drain(),
            (std::vector{stamped("/s/a", first), created("/s/b"), modified("/s/b"),
                         stamped("/s/c", *now), stamped("/s/d", *now), renamed("/s/e", "/s/f")}));
}

// A program reads a file it has just renamed: the hydration of the new name hides the program's
// writes there, never the rename onto it. The program's own rename hides both names fully.
TEST_F(FilterTest, AWritesOnlyEntryOfTheNewNameNeverHidesARenameOntoIt) {
  IgnoreSet& set = *handler_->ignore;
  set.ignore_writes("/s/hydrating", 60);
  ignore("/s/moved-by-program");
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {"/s/old", "/s/hydrating"}),
           DebouncedEvent::modified(ModifyKind::kData, "/s/hydrating"),
           DebouncedEvent::renamed(RenameMode::kBoth, {"/s/before", "/s/moved-by-program"})});
  EXPECT_EQ(drain(), (std::vector{renamed("/s/old", "/s/hydrating")}));
}

TEST_F(FilterTest, KindsMapToVariants) {
  struct Case {
    DebouncedEvent event;
    std::vector<LocalEvent> expected;
  };
  const Case cases[] = {
      {DebouncedEvent::create("/s/a"), {created("/s/a")}},
      {DebouncedEvent::remove("/s/a"), {removed("/s/a")}},
      {DebouncedEvent::modified(ModifyKind::kData, "/s/a"), {modified("/s/a")}},
      {DebouncedEvent::modified(ModifyKind::kMetadata, "/s/a"), {modified("/s/a")}},
      {DebouncedEvent::modified(ModifyKind::kAny, "/s/a"), {modified("/s/a")}},
      {DebouncedEvent::modified(ModifyKind::kOther, "/s/a"), {modified("/s/a")}},
      {DebouncedEvent::renamed(RenameMode::kBoth, {"/s/a", "/s/b"}), {renamed("/s/a", "/s/b")}},
      {DebouncedEvent::renamed(RenameMode::kFrom, {"/s/a"}), {removed("/s/a")}},
      {DebouncedEvent::renamed(RenameMode::kTo, {"/s/b"}), {created("/s/b")}},
      {DebouncedEvent::renamed(RenameMode::kBoth, {"/s/a"}), {modified("/s/a")}},
      {DebouncedEvent::renamed(RenameMode::kBoth, {"/s/a", "/s/b", "/s/c"}),
       {modified("/s/a"), modified("/s/b"), modified("/s/c")}},
      {DebouncedEvent::renamed(RenameMode::kAny, {"/s/a"}), {modified("/s/a")}},
      {DebouncedEvent::renamed(RenameMode::kOther, {"/s/a"}), {modified("/s/a")}},
      {DebouncedEvent{.kind = EventKind::kAccess, .paths = {"/s/a"}}, {}},
      {DebouncedEvent{.kind = EventKind::kAny, .paths = {"/s/a"}}, {}},
      {DebouncedEvent{.kind = EventKind::kOther, .paths = {"/s/a"}}, {}},
  };
  for (const Case& c : cases) {
    deliver({c.event});
    EXPECT_EQ(drain(), c.expected);
  }
}

TEST_F(FilterTest, IgnoredPathsAreLeftOutOneByOne) {
  ScopedCapture capture;
  ignore("/s/two");
  deliver({DebouncedEvent{.kind = EventKind::kCreate, .paths = {"/s/one", "/s/two", "/s/three"}}});
  EXPECT_EQ(drain(), (std::vector{created("/s/one"), created("/s/three")}));
  auto logged = capture.find("ignored (sync-engine write)", "ovra_fs::watcher");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, ovra_core::log::Level::kDebug);
  EXPECT_EQ(*logged[0].field("path"), "\"/s/two\"");
}

TEST_F(FilterTest, PathsOfEventsThatMapToNothingAreStillTested) {
  ScopedCapture capture;
  ignore("/s/a");
  deliver({DebouncedEvent{.kind = EventKind::kAccess, .paths = {"/s/a"}}});
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(capture.contains("ignored (sync-engine write)"));
}

TEST_F(FilterTest, RenameWithEitherPathIgnoredIsDroppedWhole) {
  ScopedCapture capture;
  ignore("/s/old");
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {"/s/old", "/s/new"})});
  ignore("/s/new2");
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {"/s/free", "/s/new2"})});
  EXPECT_TRUE(drain().empty());
  auto logged = capture.find("ignored rename (sync-engine write)", "ovra_fs::watcher");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(*logged[0].field("from"), "\"/s/old\"");
  EXPECT_EQ(*logged[0].field("to"), "\"/s/new\"");

  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {"/s/x", "/s/y"})});
  EXPECT_EQ(drain(), (std::vector{renamed("/s/x", "/s/y")}));
}

// An event judged the program's own as it happened stays hidden after another program's change
// lifted the entries that hid it; that other program's own events go through.
TEST_F(FilterTest, HiddenEventsStayHiddenOnceTheirEntriesAreLifted) {
  ScopedCapture capture;
  IgnoreSet& set = *handler_->ignore;
  ignore("/s/a");
  ignore("/s/a2");
  auto own = DebouncedEvent::renamed(RenameMode::kBoth, {"/s/a", "/s/a2"});
  own.hidden = hides_event(set, own);
  ASSERT_TRUE(own.hidden);
  set.forget("/s/a2");  // another program renames it on
  set.forget("/s/a3");
  auto theirs = DebouncedEvent::renamed(RenameMode::kBoth, {"/s/a2", "/s/a3"});
  theirs.hidden = hides_event(set, theirs);
  EXPECT_FALSE(theirs.hidden);
  auto created_own = DebouncedEvent::create("/s/new");
  created_own.hidden = true;
  deliver({own, theirs, created_own});
  EXPECT_EQ(drain(), (std::vector{renamed("/s/a2", "/s/a3")}));
  EXPECT_EQ(capture.find("ignored rename (sync-engine write)", "ovra_fs::watcher").size(), 1u);
  EXPECT_EQ(capture.find("ignored (sync-engine write)", "ovra_fs::watcher").size(), 1u);
}

// What the debounced watcher asks of each event as it happens is what the filter would drop: a
// rename hidden by its old path's removal or its new path, a removal only by an entry covering
// removals, anything else by any entry; a lifted entry hides nothing. No lookup purges.
TEST_F(FilterTest, HidesEventJudgesAsTheFilterDoes) {
  IgnoreSet& set = *handler_->ignore;
  set.ignore("/s/moved", 15);
  set.ignore_writes("/s/placed", 60);
  set.ignore("/s/lifted", 15);
  set.forget("/s/lifted");
  const auto both = [](fs::path a, fs::path b) {
    return DebouncedEvent::renamed(RenameMode::kBoth, {std::move(a), std::move(b)});
  };
  struct Case {
    DebouncedEvent event;
    bool hidden;
  };
  const Case cases[] = {
      {both("/s/moved", "/s/x"), true},
      {both("/s/placed", "/s/x"), false},
      {both("/s/x", "/s/placed"), false},  // a writes-only entry never hides a rename onto it
      {both("/s/lifted", "/s/x"), false},
      {both("/s/x", "/s/y"), false},
      {DebouncedEvent::remove("/s/moved"), true},
      {DebouncedEvent::remove("/s/placed"), false},
      {DebouncedEvent::renamed(RenameMode::kFrom, {"/s/placed"}), false},
      {DebouncedEvent::renamed(RenameMode::kFrom, {"/s/moved"}), true},
      {DebouncedEvent::create("/s/placed"), true},
      {DebouncedEvent::modified(ModifyKind::kData, "/s/placed"), true},
      {DebouncedEvent::modified(ModifyKind::kData, "/s/lifted"), false},
      {DebouncedEvent::create("/s/other"), false},
      {DebouncedEvent{.kind = EventKind::kCreate, .paths = {"/s/placed", "/s/other"}}, false},
      {DebouncedEvent{.kind = EventKind::kCreate, .paths = {}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hides_event(set, c.event), c.hidden)
        << c.event.paths.size() << " paths, first "
        << (c.event.paths.empty() ? "" : c.event.paths[0].string());
  }
  clock_.advance(16s);
  EXPECT_FALSE(hides_event(set, DebouncedEvent::remove("/s/moved")));
  EXPECT_EQ(set.size(), 3u) << "a lookup purged";
}

TEST_F(FilterTest, ExpiredEntryLetsTheEventThrough) {
  ignore("/s/a");
  deliver({DebouncedEvent::modified(ModifyKind::kData, "/s/a")});
  EXPECT_TRUE(drain().empty());
  clock_.advance(15s);
  deliver({DebouncedEvent::modified(ModifyKind::kData, "/s/a")});
  EXPECT_EQ(drain(), (std::vector{modified("/s/a")}));
}

TEST_F(FilterTest, PartialDownloadFilesNeverReachTheEngine) {
  ScopedCapture capture;
  const fs::path part = "/s/docs/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v7";
  deliver({
      DebouncedEvent::create(part),
      DebouncedEvent::modified(ModifyKind::kData, part),
      DebouncedEvent::remove(part),
      DebouncedEvent::renamed(RenameMode::kTo, {part}),
      DebouncedEvent::renamed(RenameMode::kFrom, {part}),
      DebouncedEvent{.kind = EventKind::kCreate, .paths = {part, "/s/docs/real.txt"}},
  });
  EXPECT_EQ(drain(), (std::vector{created("/s/docs/real.txt")}));
  EXPECT_TRUE(capture.contains("ignored (partial download)", "ovra_fs::watcher"));
}

TEST_F(FilterTest, RenameInvolvingAPartialFileKeepsOnlyTheRealHalf) {
  const fs::path part = "/s/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v7";
  const fs::path part2 = "/s/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v8";
  // The finished download moved into place after its ignore record expired: the target appeared.
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {part, "/s/report.pdf"})});
  EXPECT_EQ(drain(), (std::vector{created("/s/report.pdf")}));
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {"/s/report.pdf", part})});
  EXPECT_EQ(drain(), (std::vector{removed("/s/report.pdf")}));
  deliver({DebouncedEvent::renamed(RenameMode::kBoth, {part, part2})});
  EXPECT_TRUE(drain().empty());
  // A name that only contains the marker is an ordinary file.
  deliver({DebouncedEvent::create("/s/notes.ovra.part.txt")});
  EXPECT_EQ(drain(), (std::vector{created("/s/notes.ovra.part.txt")}));
}

TEST_F(FilterTest, ErrorBatchLogsEachErrorAndSendsNothing) {
  ScopedCapture capture;
  (*handler_)(Batch(std::vector<WatchError>{{"event queue overflow", {}},
                                            {"watch failed: No space left", {"/s/d"}}}));
  EXPECT_TRUE(drain().empty());
  auto logged = capture.find("notify error", "ovra_fs::watcher");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, ovra_core::log::Level::kWarn);
  EXPECT_EQ(*logged[0].field("error"), "\"event queue overflow\"");
  EXPECT_EQ(*logged[1].field("error"), R"("watch failed: No space left about [\"/s/d\"]")");
}

TEST_F(FilterTest, EventsAfterTheSyncLoopEndedAreDropped) {
  ScopedCapture capture;
  ignore("/s/skipped");
  rx_.reset();
  deliver({DebouncedEvent::create("/s/a"), DebouncedEvent::remove("/s/b"),
           DebouncedEvent::modified(ModifyKind::kData, "/s/skipped")});
  // The channel refuses them; the filter itself still ran (it judged the ignored path) and nothing
  // above debug level was written about the drop.
  EXPECT_TRUE(handler_->tx.is_closed());
  EXPECT_TRUE(capture.contains("ignored (sync-engine write)", "ovra_fs::watcher"));
  for (const auto& event : capture.events()) {
    EXPECT_LE(event.level, ovra_core::log::Level::kDebug) << event.message;
  }
}

}  // namespace
}  // namespace ovra_fs::watcher
