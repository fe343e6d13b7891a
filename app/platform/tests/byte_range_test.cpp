/*
 * Checks the byte-range helpers on small hand-worked lists: normalizing, finding gaps, set
 * operations, clipping and the text form. Ranges are half-open, so {0, 5} and {5, 7} touch without
 * sharing a byte, and a range with equal ends is empty.
 */
#include "platform/byte_range.h"

#include <gtest/gtest.h>

namespace app::platform {
namespace {

TEST(ByteRangeTest, NormalizeSortsMergesAndDropsEmpty) {
  // {5, 7} joins {0, 5} by touching, {18, 30} joins {10, 20} by overlapping, and {40, 40}
  // vanishes.
  EXPECT_EQ(normalize_ranges({{10, 20}, {0, 5}, {5, 7}, {18, 30}, {40, 40}}),
            (RangeList{{0, 7}, {10, 30}}));
  EXPECT_EQ(normalize_ranges({}), RangeList{});
}

TEST(ByteRangeTest, MissingRanges) {
  struct Case {
    RangeList present;
    ByteRange want;
    RangeList missing;
  };
  const Case cases[] = {
      {{}, {0, 100}, {{0, 100}}},
      {{{0, 100}}, {10, 50}, {}},
      {{{0, 10}, {20, 30}}, {0, 40}, {{10, 20}, {30, 40}}},
      {{{20, 30}}, {0, 25}, {{0, 20}}},
      {{{20, 30}}, {25, 50}, {{30, 50}}},
      {{{0, 10}}, {50, 50}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_ranges(c.present, c.want), c.missing) << format_ranges(c.present);
    // `covers` must agree with an empty list of gaps, also for the empty wish {50, 50}.
    EXPECT_EQ(covers(c.present, c.want), c.missing.empty());
  }
}

TEST(ByteRangeTest, SubtractAndIntersect) {
  struct Case {
    RangeList from;
    RangeList take;
    RangeList left;
    RangeList common;
  };
  // In the fourth case one taken range, 5 to 25, spans a gap and trims both neighbours.
  const Case cases[] = {
      {{}, {{0, 10}}, {}, {}},
      {{{0, 10}}, {}, {{0, 10}}, {}},
      {{{0, 100}}, {{10, 20}, {30, 40}}, {{0, 10}, {20, 30}, {40, 100}}, {{10, 20}, {30, 40}}},
      {{{0, 10}, {20, 30}}, {{5, 25}}, {{0, 5}, {25, 30}}, {{5, 10}, {20, 25}}},
      {{{0, 10}}, {{0, 10}}, {}, {{0, 10}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtract_ranges(c.from, c.take), c.left) << format_ranges(c.from);
    EXPECT_EQ(intersect_ranges(c.from, c.take), c.common) << format_ranges(c.from);
  }
}

TEST(ByteRangeTest, AddAndClip) {
  EXPECT_EQ(add_range({{0, 10}}, {10, 20}), (RangeList{{0, 20}}));
  EXPECT_EQ(clip_ranges({{0, 10}, {20, 30}}, 25), (RangeList{{0, 10}, {20, 25}}));
  // A range starting at the limit disappears instead of staying as {20, 20}.
  EXPECT_EQ(clip_ranges({{20, 30}}, 20), RangeList{});
}

TEST(ByteRangeTest, FormatParseRoundTrip) {
  const RangeList ranges = {{0, 4096}, {8192, 9000}};
  EXPECT_EQ(format_ranges(ranges), "0-4096,8192-9000");
  EXPECT_EQ(parse_ranges("0-4096,8192-9000"), ranges);
  // Empty text is a valid empty list, not a parse failure.
  EXPECT_EQ(parse_ranges(""), RangeList{});
}

TEST(ByteRangeTest, ParseRejectsMalformedText) {
  // Empty and reversed ranges, signs, spaces, a trailing comma and a number beyond 64 bits are
  // refused.
  for (const char* text : {"x", "1-", "-5", "5-5", "9-3", "1-2,", "1-2;3-4", "+1-2", "1 -2",
                           "99999999999999999999-1"}) {
    EXPECT_FALSE(parse_ranges(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace app::platform
