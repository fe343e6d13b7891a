/*
 * Checks the logger from both ends: records sent through a Logger and read back from a
 * ScopedCapture, and Filter, Record, Field and the text helpers used directly. A Field already
 * holds its value as text, so the tests compare strings. The filter in force is shared between
 * tests, and those that change it put it back before they end.
 */
#include "ovra_core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iomanip>

namespace ovra_core::log {
namespace {

TEST(LogTest, FieldsRenderTextQuotedAndNumbersPlain) {
  ScopedCapture capture;
  constexpr Logger kLog("ovra_sync::engine");
  kLog.info("starting",
            {{"path", "/a \"b\""}, {"count", 3}, {"ok", true}, Field::display("kind", "download")});
  auto events = capture.find("starting", "ovra_sync::engine");
  // Stops the test here, because events[0] below needs a record to look at.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("path"), R"("/a \"b\"")");
  EXPECT_EQ(*events[0].field("count"), "3");
  EXPECT_EQ(*events[0].field("ok"), "true");
  EXPECT_EQ(*events[0].field("kind"), "download");
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(LogTest, LineFormat) {
  using namespace std::chrono;
  Field fields[] = {{"n", 1}, {"name", "x"}};
  Record r{sys_days{year{2025} / 3 / 7} + hours{1} + minutes{2} + seconds{3} + microseconds{45},
           Level::kInfo, "ovra_fs::watcher", "hello", fields};
  // The level is right-aligned to five characters, so INFO gets an extra space where ERROR gets
  // none.
  EXPECT_EQ(format_line(r, false),
            "2025-03-07T01:02:03.000045Z  INFO ovra_fs::watcher: hello n=1 name=\"x\"");
  r.level = Level::kError;
  EXPECT_EQ(format_line(r, true),
            "2025-03-07T01:02:03.000045Z \x1b[31mERROR\x1b[0m ovra_fs::watcher: hello n=1 "
            "name=\"x\"");
}

TEST(LogTest, QuotedEscapesControlCharacters) {
  EXPECT_EQ(quoted("a\nb\\c\x01"), "\"a\\nb\\\\c\\u{1}\"");
}

TEST(FilterTest, DefaultKeepsOvraAtDebugAndOthersAtInfo) {
  // A target matches as a plain text prefix: ovra covers ovra_sync::engine without a :: after it.
  auto f = Filter::parse("info,ovra=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("ovra_sync::engine", Level::kDebug));
  EXPECT_FALSE(f->enabled("ovra_sync::engine", Level::kTrace));
  EXPECT_FALSE(f->enabled("ZeltoConnect::commands", Level::kDebug));
  EXPECT_TRUE(f->enabled("ZeltoConnect::commands", Level::kInfo));
}

TEST(FilterTest, LongestTargetWinsAndOffSilences) {
  auto f = Filter::parse("warn, ovra=debug, ovra_fs=off");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled("ovra_fs::watcher", Level::kError));
  EXPECT_TRUE(f->enabled("ovra_state::store", Level::kDebug));
  EXPECT_FALSE(f->enabled("other", Level::kInfo));
  EXPECT_TRUE(f->enabled("other", Level::kWarn));
}

TEST(FilterTest, BareTargetAndMissingDefault) {
  // A target without a level lets everything through down to trace, and without a default other
  // targets lose even their errors.
  auto f = Filter::parse("ovra_api");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("ovra_api::client", Level::kTrace));
  EXPECT_FALSE(f->enabled("ovra_sync::engine", Level::kError));
}

TEST(FilterTest, RejectsBadText) {
  // One bad part refuses the whole text, as in the last entry, whose first half is valid.
  for (const char* bad : {"ovra=loud", "=info", "a b c", "ovra=debug,x y"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogTest, CaptureRestoresFilter) {
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled("x", Level::kTrace));
  }
  EXPECT_FALSE(enabled("x", Level::kTrace));
}

TEST(LogTest, StringFieldsWithIomanipInScope) {
  // std::quoted must not be picked up for std::string values.
  std::string path = std::filesystem::path("/a b").string();
  // Argument-dependent lookup finds std::quoted for an unqualified call on a std::string once
  // <iomanip> is included.
  Field f("path", path);
  EXPECT_EQ(f.value, "\"/a b\"");
}

TEST(LogTest, CurrentFilterReturnsTheOneSet) {
  Filter before = current_filter();
  set_filter(*Filter::parse("error,ovra_fs=trace"));
  EXPECT_TRUE(current_filter().enabled("ovra_fs::watcher", Level::kTrace));
  EXPECT_FALSE(current_filter().enabled("ovra_sync::engine", Level::kWarn));
  // The checks above do not abort the test, so this line is reached even when one fails.
  set_filter(before);
  EXPECT_TRUE(current_filter().enabled("ovra_sync::engine", Level::kDebug));
}

}  // namespace
}  // namespace ovra_core::log
