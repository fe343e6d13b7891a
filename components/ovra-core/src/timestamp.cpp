/*
 * Converts between UTC time points and RFC 3339 style text. Both text outputs share one formatter,
 * which differs only in the offset it appends and hands years that do not fit four digits to a
 * slower fmt version. Parsing walks the text once with a small scanner, checks the ranges, and
 * subtracts the offset to reach UTC. A fraction is written with 0, 3, 6 or 9 digits and read with
 * one or more.
 */
#include "ovra_core/timestamp.h"

#include <fmt/format.h>

#include <array>

namespace ovra_core::timestamp {
namespace {

using namespace std::chrono;

// Any year, with fmt (outside the four digits the store's texts have).
std::string format_any_year(UtcTime t, std::string_view offset) {
  // Floor rounds towards the past, so the time of day stays non-negative for times before 1970
  // too.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<Nanoseconds> hms{t - day};
  const auto ns = static_cast<int64_t>(hms.subseconds().count());
  std::string frac;
  if (ns == 0) {
  } else if (ns % 1'000'000 == 0) {
    frac = fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    frac = fmt::format(".{:06}", ns / 1'000);
  } else {
    frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac,
                     offset);
}

// Writes `value` as exactly `width` decimal digits ending before `end`; returns the first one.
char* put_digits(char* end, int64_t value, int width) {
  // Digits come out lowest first, which is why the writing runs backwards. With width 3, the value
  // 7 becomes 007; digits above the width would be dropped.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// Written by hand: the store stamps every row it writes with one of these.
std::string format(UtcTime t, std::string_view offset) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<Nanoseconds> hms{t - day};
  const auto ns = static_cast<int64_t>(hms.subseconds().count());
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return format_any_year(t, offset);
  // "YYYY-MM-DDTHH:MM:SS" and a fraction of 3, 6 or 9 digits (the fewest that hold it exactly).
  std::array<char, 30> buf;
  // The longest text is 19 characters for date and time, a point and 9 digits, 29 in all, so the
  // buffer holds it without the offset.
  char* p = buf.data();
  // put_digits fills back from p + 4 and returns p again; adding 4 then steps past the year.
  p = put_digits(p + 4, y, 4) + 4;
  *p++ = '-';
  p = put_digits(p + 2, static_cast<unsigned>(ymd.month()), 2) + 2;
  *p++ = '-';
  p = put_digits(p + 2, static_cast<unsigned>(ymd.day()), 2) + 2;
  *p++ = 'T';
  p = put_digits(p + 2, static_cast<int64_t>(hms.hours().count()), 2) + 2;
  *p++ = ':';
  p = put_digits(p + 2, static_cast<int64_t>(hms.minutes().count()), 2) + 2;
  *p++ = ':';
  p = put_digits(p + 2, static_cast<int64_t>(hms.seconds().count()), 2) + 2;
  if (ns != 0) {
    *p++ = '.';
    // The coarsest unit is tried first: 500'000'000 ns gives .500, while 500'000 ns is no whole
    // millisecond and gives .000500.
    if (ns % 1'000'000 == 0) {
      p = put_digits(p + 3, ns / 1'000'000, 3) + 3;
    } else if (ns % 1'000 == 0) {
      p = put_digits(p + 6, ns / 1'000, 6) + 6;
    } else {
      p = put_digits(p + 9, ns, 9) + 9;
    }
  }
  std::string out;
  out.reserve(static_cast<size_t>(p - buf.data()) + offset.size());
  out.append(buf.data(), p);
  out.append(offset);
  return out;
}

// A cursor over text it does not own. A failed digits call may leave the position part way, so
// parse gives up at the first failure instead of trying another reading.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Takes exactly n digits, without sign or spaces. The length is tested first, so the loop cannot
  // run past the end.
  bool digits(int n, int& out) {
    if (pos_ + static_cast<size_t>(n) > s_.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_++];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

UtcTime now() { return time_point_cast<Nanoseconds>(system_clock::now()); }

std::string to_store_text(UtcTime t) { return format(t, "+00:00"); }

std::string to_z_text(UtcTime t) { return format(t, "Z"); }

std::expected<UtcTime, std::string> parse(std::string_view text) {
  Scanner s(text);
  int y, mo, d, h, mi, sec;
  if (!s.digits(4, y) || !s.eat('-') || !s.digits(2, mo) || !s.eat('-') || !s.digits(2, d)) {
    return std::unexpected("invalid date");
  }
  if (!(s.eat('T') || s.eat('t') || s.eat(' '))) return std::unexpected("missing time separator");
  if (!s.digits(2, h) || !s.eat(':') || !s.digits(2, mi) || !s.eat(':') || !s.digits(2, sec)) {
    return std::unexpected("invalid time");
  }
  int64_t ns = 0;
  if (s.eat('.')) {
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, so the value is cut, not rounded, and ns
      // cannot overflow.
      if (count < 9) ns = ns * 10 + (s.peek() - '0');
      ++count;
      s.skip();
    }
    if (count == 0) return std::unexpected("empty fraction");
    // Scales short fractions to nanoseconds: for .5 the value 5 is multiplied by ten eight times,
    // giving 500'000'000.
    for (int i = count; i < 9; ++i) ns *= 10;
  }
  int offset_min = 0;
  if (s.eat('Z') || s.eat('z')) {
  } else {
    int sign = s.eat('+') ? 1 : (s.eat('-') ? -1 : 0);
    int oh, om;
    if (sign == 0 || !s.digits(2, oh) || !s.eat(':') || !s.digits(2, om)) {
      return std::unexpected("invalid offset");
    }
    if (oh > 23 || om > 59) return std::unexpected("invalid offset");
    // The sign covers hours and minutes alike: -05:30 gives -330.
    offset_min = sign * (oh * 60 + om);
  }
  if (!s.at_end()) return std::unexpected("trailing characters");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is allowed by the grammar and folds into the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::unexpected("impossible date");
  // Local time minus its offset is UTC, so 10:00:00+02:00 becomes 08:00:00. The date rolls over by
  // itself when the offset crosses midnight.
  const sys_seconds secs =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
  return UtcTime{secs} + Nanoseconds{ns};
}

UtcTime parse_or_now(std::string_view text) {
  auto t = parse(text);
  return t ? *t : now();
}

// Half a second before the epoch gives -1, where a plain cast would give 0.
int64_t to_unix_seconds(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }

UtcTime from_unix_seconds(int64_t secs) { return UtcTime{seconds{secs}}; }

}  // namespace ovra_core::timestamp
