// Byte ranges of a file and sorted lists of them.
//
// A placeholder records which parts of its content are present as a `RangeList`: half-open
// [begin, end) ranges, sorted, non-empty, neither overlapping nor touching. Every function here
// returns lists in that form.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::platform {

struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // one past the last byte

  std::uint64_t length() const { return end > begin ? end - begin : 0; }
  bool empty() const { return end <= begin; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using RangeList = std::vector<ByteRange>;

// Sorts, drops empty ranges and merges overlapping or touching ones.
RangeList normalize_ranges(RangeList ranges);

// `ranges` with `add` included.
RangeList add_range(const RangeList& ranges, ByteRange add);

// The parts of `want` that `present` does not cover.
RangeList missing_ranges(const RangeList& present, ByteRange want);

// The parts of `from` that `take` does not cover, and the parts it does (`take` normalized).
RangeList subtract_ranges(const RangeList& from, const RangeList& take);
RangeList intersect_ranges(const RangeList& from, const RangeList& take);

// True when `present` covers every byte of `want` (an empty `want` is always covered).
bool covers(const RangeList& present, ByteRange want);

// The ranges cut to [0, size).
RangeList clip_ranges(const RangeList& ranges, std::uint64_t size);

// "0-4096,8192-9000" (begin-end, half-open, decimal); "" for an empty list.
std::string format_ranges(const RangeList& ranges);

// The inverse of `format_ranges`; nullopt for any text it would not write (the result is then
// normalised, so overlapping input is accepted).
std::optional<RangeList> parse_ranges(std::string_view text);

}  // namespace app::platform
