// Release versions as semantic versions ("1.2.3", "1.2.3-beta.1+build.5", an optional leading
// "v"), ordered by semantic-version precedence: build metadata is ignored, a pre-release sorts
// before its release, pre-release identifiers compare numerically when both are digits.
//
// Thread safety: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace update {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release

  static std::expected<Version, std::string> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace update
