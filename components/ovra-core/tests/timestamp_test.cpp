/*
 * Checks the conversion between UTC instants and their two text forms, one ending in +00:00 and
 * one in Z. Tables run the writers and the parser against each other, and a wide sweep compares
 * the writers with text built from the calendar fields of std::chrono. Separate tests cover the
 * fallback to the current time, whole Unix seconds and the rule that stored texts sort like the
 * instants they stand for.
 */
#include "ovra_core/timestamp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovra_core::timestamp {
namespace {

using namespace std::chrono;

// Offsets below one second change only the fraction, so the tables can share this base time.
UtcTime at(int64_t ns) {
  return sys_days{year{2024} / 5 / 1} + hours{12} + minutes{34} + seconds{56} + nanoseconds{ns};
}

TEST(TimestampTest, StoreTextPicksFractionDigits) {
  // The fraction has zero, three, six or nine digits, the fewest of these that lose nothing:
  // 120'000'000 gives .120, while 123'456'700 needs all nine.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "2024-05-01T12:34:56+00:00"},
      {120'000'000, "2024-05-01T12:34:56.120+00:00"},
      {123'456'000, "2024-05-01T12:34:56.123456+00:00"},
      {123'456'700, "2024-05-01T12:34:56.123456700+00:00"},
      {1, "2024-05-01T12:34:56.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_store_text(at(c.ns)), c.text);
    auto back = parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, at(c.ns));
  }
  EXPECT_EQ(to_z_text(at(120'000'000)), "2024-05-01T12:34:56.120Z");
}

TEST(TimestampTest, ParseConvertsOffsetsToUtc) {
  // The offset is subtracted to reach UTC: 10:04:56.5 at -02:30 becomes 12:34:56.5. Digits after
  // the ninth are accepted but do not reach the result.
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"2024-05-01T12:34:56Z", 0},
      {"2024-05-01t12:34:56z", 0},
      {"2024-05-01 14:34:56+02:00", 0},
      {"2024-05-01T10:04:56.5-02:30", 500'000'000},
      {"2024-05-01T12:34:56.1234567891234Z", 123'456'789},
  };
  for (const Case& c : cases) {
    auto t = parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, at(c.ns)) << c.text;
  }
}

TEST(TimestampTest, ParseRejectsMalformedText) {
  // Values are checked as well as shape, so 30 February, month 13 and hour 24 are refused. An
  // offset is required, and it needs its colon.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T12:34:56", "2024-05-01T12:34:56+0200", "2024-02-30T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:34:56Zx", "2024-05-01T12:34:56.Z",
        "24-05-01T12:34:56Z", "no date", "10000-01-01T00:00:00Z", "0001-13-01T00:00:00Z"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

// Every four-digit year is an exact instant, far outside what a 64-bit nanosecond count spans.
TEST(TimestampTest, YearsOneToNineThousandNineHundredNinetyNineRoundTripExactly) {
  struct Case {
    const char* text;
    const char* store;
    int64_t unix_seconds;
  };
  // The rows for 1677 and 2262 lie one nanosecond outside the range of a signed 64-bit count from
  // 1970. The first also shows that seconds round towards the past: -9'223'372'036.854775809
  // becomes -9'223'372'037.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00", -62'135'596'800},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191+00:00", -9'223'372'037},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808+00:00", 9'223'372'036},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00", 253'402'300'799},
      {"0001-01-01T01:00:00.5+01:00", "0001-01-01T00:00:00.500+00:00", -62'135'596'800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse(c.text);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(to_store_text(*t), c.store);
    // Compares the whole results, so a text that fails to parse again fails here too.
    EXPECT_EQ(parse(to_z_text(*t)), t);
    EXPECT_EQ(to_unix_seconds(*t), c.unix_seconds);
  }
  EXPECT_EQ(to_store_text(kFirstTextTime), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(to_store_text(kLastTextTime), "9999-12-31T23:59:59.999999999+00:00");
  // Text order holds across these years because the year is padded to four digits.
  EXPECT_LT(to_store_text(*parse("0001-01-01T00:00:00Z")), to_store_text(at(0)));
  EXPECT_LT(to_store_text(at(0)), to_store_text(*parse("9999-01-01T00:00:00Z")));
}

// The text written digit by digit is the one the calendar fields give, for instants spread over
// every four-digit year, each field's edges and all three fraction lengths.
TEST(TimestampTest, StoreTextIsTheCalendarFieldsOfTheInstant) {
  // An independent reference for the writers. Rounding down to the day, not towards zero, keeps
  // the time of day from going negative before 1970.
  auto expected = [](UtcTime t, std::string_view offset) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<Nanoseconds> hms{t - day};
    const auto ns = static_cast<int64_t>(hms.subseconds().count());
    // Tries the coarsest unit first: 5'000'000 gives .005, 7'000 gives .000007 and 999 gives
    // .000000999.
    std::string frac = ns == 0               ? ""
                       : ns % 1'000'000 == 0 ? fmt::format(".{:03}", ns / 1'000'000)
                       : ns % 1'000 == 0     ? fmt::format(".{:06}", ns / 1'000)
                                             : fmt::format(".{:09}", ns);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int64_t>(hms.hours().count()),
                       static_cast<int64_t>(hms.minutes().count()),
                       static_cast<int64_t>(hms.seconds().count()), frac, offset);
  };
  const int64_t fractions[] = {0,           1,           9,          10,        999,
                               1'000,       7'000,       999'000,    1'000'000, 5'000'000,
                               999'000'000, 123'456'789, 999'999'999};
  const sys_days days_[] = {
      sys_days{year{1} / 1 / 1},     sys_days{year{9} / 9 / 9},     sys_days{year{10} / 10 / 10},
      sys_days{year{999} / 12 / 31}, sys_days{year{1000} / 1 / 1},  sys_days{year{1969} / 12 / 31},
      sys_days{year{1970} / 1 / 1},  sys_days{year{2024} / 2 / 29}, sys_days{year{9999} / 12 / 31}};
  const seconds times[] = {seconds{0},
                           seconds{1},
                           seconds{59},
                           seconds{60},
                           seconds{3'599},
                           seconds{3'600},
                           hours{10} + minutes{9} + seconds{8},
                           seconds{86'399}};
  for (sys_days d : days_) {
    for (seconds s : times) {
      for (int64_t ns : fractions) {
        // The day is cast to Nanoseconds before the sum, since a 64-bit nanosecond count would
        // overflow for years such as 1 and 9999.
        const UtcTime t = time_point_cast<Nanoseconds>(d) + Nanoseconds{s} + Nanoseconds{ns};
        ASSERT_EQ(to_store_text(t), expected(t, "+00:00"));
        ASSERT_EQ(to_z_text(t), expected(t, "Z"));
      }
    }
  }
  // Every 97th day from year 1 to 9999, at a time that moves each field.
  auto mod = [](int64_t a, int64_t m) { return (a % m + m) % m; };
  for (sys_days d = sys_days{year{1} / 1 / 1}; d < sys_days{year{9999} / 12 / 31}; d += days{97}) {
    // Negative before 1970, and % keeps the sign in C++, which is why mod adds m: day -1 would
    // give 78'481 seconds, not -7'919.
    const int64_t k = d.time_since_epoch().count();
    const UtcTime t = time_point_cast<Nanoseconds>(d) +
                      Nanoseconds{seconds{mod(k * 7919, 86'400)}} +
                      Nanoseconds{mod(k * 104'729, 1'000'000'000)};
    ASSERT_EQ(to_store_text(t), expected(t, "+00:00"));
  }
}

TEST(TimestampTest, UnreadableTextReadsAsNow) {
  auto before = now();
  auto t = parse_or_now("not a date");
  EXPECT_GE(t, before);
  EXPECT_LE(t, now());
}

TEST(TimestampTest, StoreTextSortsLikeTime) {
  // Due times are compared as text: the order of texts must follow the order of instants.
  int64_t values[] = {0, 1, 999, 1'000, 120'000'000, 120'000'001, 123'456'000, 999'999'999};
  for (int64_t a : values) {
    for (int64_t b : values) {
      // Fractions of different lengths still sort correctly because + comes before the dot and the
      // digits in ASCII: .120+00:00 is less than .120000001+00:00. A Z comes after them, so the Z
      // form does not have this property.
      EXPECT_EQ(to_store_text(at(a)) < to_store_text(at(b)), a < b) << a << " " << b;
    }
  }
}

TEST(TimestampTest, UnixSeconds) {
  EXPECT_EQ(to_unix_seconds(from_unix_seconds(1'700'000'000)), 1'700'000'000);
  // The fraction is dropped, even one nanosecond short of the next second.
  EXPECT_EQ(to_unix_seconds(at(999'999'999)), to_unix_seconds(at(0)));
}

}  // namespace
}  // namespace ovra_core::timestamp
