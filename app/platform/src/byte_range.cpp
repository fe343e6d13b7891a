/*
 * Does arithmetic on lists of half-open byte ranges and converts them to and from text such as
 * "0-5,8-12". normalize_ranges sets the common form: sorted, no empty entries, a gap between
 * neighbours. missing_ranges is the core: subtraction runs it per range, intersection is two
 * subtractions, and covers asks whether it finds nothing. The list it searches must already be
 * sorted, since it walks once and stops early.
 */
#include "platform/byte_range.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace app::platform {

RangeList normalize_ranges(RangeList ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.empty(); });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  RangeList out;
  for (const ByteRange& r : ranges) {
    // `<=` joins touching ranges too: 0-5 and 5-8 become 0-8. The max keeps the longer end when
    // one range lies inside another.
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

RangeList add_range(const RangeList& ranges, ByteRange add) {
  RangeList all = ranges;
  all.push_back(add);
  return normalize_ranges(std::move(all));
}

RangeList missing_ranges(const RangeList& present, ByteRange want) {
  RangeList out;
  // The cursor is the first wanted byte not yet accounted for. With 2-4 and 6-9 present and 0-8
  // wanted, the gaps are 0-2 and 4-6; the cursor then stands at 9, so no tail follows.
  std::uint64_t cursor = want.begin;
  for (const ByteRange& r : present) {
    if (cursor >= want.end) break;
    if (r.end <= cursor) continue;
    if (r.begin >= want.end) break;
    if (r.begin > cursor) out.push_back({cursor, r.begin});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < want.end) out.push_back({cursor, want.end});
  return out;
}

RangeList subtract_ranges(const RangeList& from, const RangeList& take) {
  RangeList out;
  for (const ByteRange& r : from) {
    for (const ByteRange& part : missing_ranges(take, r)) out.push_back(part);
  }
  return normalize_ranges(std::move(out));
}

RangeList intersect_ranges(const RangeList& from, const RangeList& take) {
  // The inner step finds what `take` lacks, the outer removes it: 0-10 with 5-20 gives 0-5, then
  // 5-10.
  return subtract_ranges(from, subtract_ranges(from, take));
}

bool covers(const RangeList& present, ByteRange want) {
  return want.empty() || missing_ranges(present, want).empty();
}

RangeList clip_ranges(const RangeList& ranges, std::uint64_t size) {
  RangeList out;
  for (ByteRange r : ranges) {
    r.end = std::min(r.end, size);
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

std::string format_ranges(const RangeList& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.begin);
    out += '-';
    out += std::to_string(r.end);
  }
  return out;
}

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit, so the pointer check rejects "12x"; a number beyond
  // 64 bits fails through `ec`.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<RangeList> parse_ranges(std::string_view text) {
  RangeList out;
  // Empty text is a valid empty list, as format_ranges writes it, but an empty item, as after the
  // comma in "0-5,", gives nullopt.
  if (text.empty()) return out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    ByteRange r;
    if (!parse_number(item.substr(0, dash), r.begin) ||
        !parse_number(item.substr(dash + 1), r.end) || r.end <= r.begin) {
      return std::nullopt;
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return normalize_ranges(std::move(out));
}

}  // namespace app::platform
