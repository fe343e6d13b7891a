/*
 * Drives the logging pipeline from start_logging to its output: a line passes the filter, goes to
 * the error stream and, through a queue, to a file named by the UTC date. The fixture supplies a
 * settable clock, a temporary stream in place of standard error and a scratch log folder, so the
 * tests can read both outputs back. The returned guard keeps the pipeline installed; a test
 * flushes it or lets it go out of scope before reading the file. The helpers for file names,
 * pruning, filter and colour are also tested alone, and the last test runs init_logging on the
 * real clock.
 */
#include "app/base/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "test_env.h"

namespace app::logging {
namespace {

namespace log = ovra_core::log;
using namespace std::chrono;
using TimePoint = system_clock::time_point;

// Hours are added as a duration, so they may run past the day: 31 December with h = 24 is midnight
// on 1 January.
TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// The stream was last written to, so it must be flushed and repositioned before reading. Reading
// starts at the beginning and returns everything written so far.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class LoggingTest : public testing::ScratchHome {
 protected:
  // Owns the stream that Options only borrows as a raw pointer. A guard is a local of the test
  // body, so it is gone before the fixture closes the stream.
  struct TmpFile {
    std::FILE* f = std::tmpfile();
    ~TmpFile() { std::fclose(f); }
  };

  Options options(bool color = false) {
    Options o;
    o.dir = root() / "logs";
    // Reads now_ at each call, so set_now moves the time of a pipeline that is already running.
    o.clock = [this] { return TimePoint(now_.load()); };
    o.color = color;
    o.err = err_.f;
    return o;
  }
  void set_now(TimePoint t) { now_ = t.time_since_epoch(); }

  TmpFile err_;
  // Held as a duration since the epoch, and atomic so that the time can change while the pipeline
  // may be reading the clock.
  std::atomic<system_clock::duration> now_{utc(2025, 3, 7, 12).time_since_epoch()};
};

TEST(LogFileNameTest, NamedByTheUtcDate) {
  EXPECT_EQ(log_file_name(utc(2025, 3, 7)), "zeltoconnect.log.2025-03-07");
  EXPECT_EQ(log_file_name(utc(2025, 3, 7, 23, 59, 59) + milliseconds(999)),
            "zeltoconnect.log.2025-03-07");
  EXPECT_EQ(log_file_name(utc(2025, 12, 31, 24)), "zeltoconnect.log.2026-01-01");
}

TEST_F(LoggingTest, PruneDeletesOnlyPrefixedFilesOlderThanSevenDays) {
  const TimePoint now = utc(2025, 3, 20, 8);
  const auto dir = root() / "logs";
  // The age comes from the modification time, not from the date in the name: the undated file goes
  // at 30 days. The limit is 604800 seconds, which is 7 days; a file exactly that old stays and
  // one 1000 ns older goes. The prefix match is case-sensitive.
  struct Entry {
    std::string name;
    TimePoint written;
    bool kept;
  } entries[] = {
      {"zeltoconnect.log.2025-03-12", now - days(8), false},
      {"zeltoconnect.log.2025-03-14", now - days(6), true},
      {"zeltoconnect.log", now - days(30), false},
      {"zeltoconnect.log.at-cutoff", now - seconds(604800), true},
      {"zeltoconnect.log.just-past", now - seconds(604800) - nanoseconds(1000), false},
      {"other.log", now - days(100), true},
      {"Zeltoconnect.log.case", now - days(100), true},
  };
  for (const Entry& e : entries) {
    testing::write_file(dir / e.name, "x");
    // Set after the write, which would otherwise leave the current time on the file.
    testing::set_mtime(dir / e.name, e.written);
  }
  // Has the prefix and is far past the limit, yet must stay because it is a folder.
  std::filesystem::create_directory(dir / "zeltoconnect.log.folder");
  testing::set_mtime(dir / "zeltoconnect.log.folder", now - days(100));

  prune_old_logs(dir, now);
  for (const Entry& e : entries) EXPECT_EQ(std::filesystem::exists(dir / e.name), e.kept) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "zeltoconnect.log.folder"));
  prune_old_logs(root() / "no-such-folder", now);  // skipped silently
}

TEST(LogFilterTest, FromTheEnvironmentValueElseTheDefault) {
  // Unset, blank, malformed and non-text values all give the same default: debug for ovra_sync,
  // info for ZeltoConnect.
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "  ", "ovra=loud", "a b", "\xff"}) {
    log::Filter f = filter_from(value);
    EXPECT_TRUE(f.enabled("ovra_sync::engine", log::Level::kDebug)) << (value ? value : "unset");
    EXPECT_FALSE(f.enabled("ovra_sync::engine", log::Level::kTrace));
    EXPECT_FALSE(f.enabled("ZeltoConnect::commands", log::Level::kDebug));
    EXPECT_TRUE(f.enabled("ZeltoConnect::commands", log::Level::kInfo));
  }
  // A valid value replaces the default entirely: the bare level applies to every target without
  // its own entry, so ovra_sync loses info.
  log::Filter f = filter_from("warn,ZeltoConnect::settings=trace");
  EXPECT_FALSE(f.enabled("ovra_sync::engine", log::Level::kInfo));
  EXPECT_TRUE(f.enabled("ZeltoConnect::settings", log::Level::kTrace));
}

TEST(LogColorTest, NoColorMustBeNonEmptyToTurnColourOff) {
  EXPECT_TRUE(color_from(nullptr));
  EXPECT_TRUE(color_from(""));
  EXPECT_FALSE(color_from("1"));
  // The value is not read as a boolean; "0" turns colour off just as "1" does.
  EXPECT_FALSE(color_from("0"));
  EXPECT_TRUE(color_from("\xff"));  // not text
}

TEST_F(LoggingTest, LinesReachStandardErrorAndTheDailyFile) {
  auto guard = start_logging(options());
  ASSERT_TRUE(guard) << guard.error().full_message();
  constexpr log::Logger kEngine("ovra_sync::engine");
  constexpr log::Logger kCommands("ZeltoConnect::commands");
  kEngine.debug("tick", {{"path", "/a \"b\""}, {"n", 3}, log::Field::display("kind", "download")});
  kCommands.debug("hidden by the default filter");
  kCommands.warn("shown");
  guard->flush();

  const std::string file = testing::read_file(root() / "logs" / "zeltoconnect.log.2025-03-07");
  // Levels are padded to five columns, hence the extra space before WARN. Plain strings are quoted
  // with inner quotes escaped, while a display field is written bare. regex_match must cover the
  // whole file, so the filtered debug line would fail it if it appeared.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG ovra_sync::engine: tick path="/a \\"b\\"" n=3 kind=download
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ZeltoConnect::commands: shown
)");
  EXPECT_TRUE(std::regex_match(file, line)) << file;
  EXPECT_EQ(read_all(err_.f), file);  // same lines, no colour
  EXPECT_EQ(guard->dropped_lines(), 0u);
}

TEST_F(LoggingTest, ColourOnlyOnStandardError) {
  auto guard = start_logging(options(/*color=*/true));
  ASSERT_TRUE(guard);
  log::Logger("ZeltoConnect").error("boom");
  guard->flush();
  EXPECT_NE(read_all(err_.f).find("\x1b[31mERROR\x1b[0m ZeltoConnect: boom\n"), std::string::npos);
  const std::string file = testing::read_file(root() / "logs" / "zeltoconnect.log.2025-03-07");
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_NE(file.find("ERROR ZeltoConnect: boom"), std::string::npos);
}

TEST_F(LoggingTest, MovesToTheNextDaysFileAndAppendsOnTheSameDay) {
  {
    auto guard = start_logging(options());
    ASSERT_TRUE(guard);
    log::Logger("ZeltoConnect").info("first");
    // Puts "first" on disk before the clock moves to one second past midnight.
    guard->flush();
    set_now(utc(2025, 3, 8, 0, 0, 1));
    log::Logger("ZeltoConnect").info("second");
  }
  {
    // The clock still says 8 March, so this second pipeline opens a file that already holds
    // "second" and must append to it.
    auto guard = start_logging(options());
    ASSERT_TRUE(guard);
    log::Logger("ZeltoConnect").info("third");
  }
  const auto dir = root() / "logs";
  std::string day1 = testing::read_file(dir / "zeltoconnect.log.2025-03-07");
  std::string day2 = testing::read_file(dir / "zeltoconnect.log.2025-03-08");
  EXPECT_NE(day1.find("first"), std::string::npos);
  EXPECT_EQ(day1.find("second"), std::string::npos);
  EXPECT_NE(day2.find("second"), std::string::npos);
  EXPECT_NE(day2.find("third"), std::string::npos);
}

TEST_F(LoggingTest, AFullQueueDropsAndCounts) {
  Options o = options();
  // With no room in the queue, each of the five lines is dropped from the file and counted.
  o.queue_capacity = 0;
  auto guard = start_logging(std::move(o));
  ASSERT_TRUE(guard);
  for (int i = 0; i < 5; ++i) log::Logger("ZeltoConnect").info("dropped");
  guard->flush();
  EXPECT_EQ(guard->dropped_lines(), 5u);
  EXPECT_EQ(testing::read_file(root() / "logs" / "zeltoconnect.log.2025-03-07"), "");
  EXPECT_NE(read_all(err_.f).find("dropped"), std::string::npos);  // stderr is not queued
}

TEST_F(LoggingTest, OnlyOnePipelineAtATime) {
  auto first = start_logging(options());
  ASSERT_TRUE(first);
  // Fails because the first guard is still alive; the facade takes one pipeline at a time.
  auto second = start_logging(options());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().full_message().starts_with("failed to set global default subscriber"));
}

TEST_F(LoggingTest, AFileThatCannotBeCreatedStopsStartUp) {
  // A regular file at the folder's path makes creating the folder fail.
  testing::write_file(root() / "logs", "a file where the folder belongs");
  auto guard = start_logging(options());
  ASSERT_FALSE(guard);
  EXPECT_TRUE(guard.error().full_message().starts_with(
      "initializing rolling file appender failed: failed to create log directory: "))
      << guard.error().full_message();
}

TEST_F(LoggingTest, DroppingTheGuardRestoresTheFacade) {
  log::Filter before = log::current_filter();
  {
    Options o = options();
    // Trace for every target, so even the made-up target "x" is enabled while the guard lives and
    // disabled again once it is gone.
    o.filter = *log::Filter::parse("trace");
    auto guard = start_logging(std::move(o));
    ASSERT_TRUE(guard);
    EXPECT_TRUE(log::enabled("x", log::Level::kTrace));
  }
  EXPECT_FALSE(log::enabled("x", log::Level::kTrace));
  EXPECT_EQ(before.enabled("ovra", log::Level::kDebug),
            log::current_filter().enabled("ovra", log::Level::kDebug));
}

TEST_F(LoggingTest, InitLoggingUsesTheAppDataFolderAndPrunes) {
  // Both variables are pinned so that the environment of the test run cannot change the outcome.
  testing::ScopedEnv level("SPDLOG_LEVEL", nullptr);
  testing::ScopedEnv no_color("NO_COLOR", "1");
  const auto dir = app_dir() / "logs";
  testing::write_file(dir / "zeltoconnect.log.2000-01-01", "old");
  testing::set_mtime(dir / "zeltoconnect.log.2000-01-01", utc(2000, 1, 1));
  {
    auto guard = main::init_logging();
    log::Logger("ovra_state::store").debug("kept");
    log::Logger("ZeltoConnect::settings").debug("filtered");
    guard.flush();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "zeltoconnect.log.2000-01-01"));
  const std::string file = testing::read_file(dir / log_file_name(system_clock::now()));
  EXPECT_NE(file.find("DEBUG ovra_state::store: kept"), std::string::npos) << file;
  EXPECT_EQ(file.find("filtered"), std::string::npos);
}

}  // namespace
}  // namespace app::logging
