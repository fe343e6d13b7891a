/*
 * Parses, prints and orders semantic versions. parse cuts off the build part, then the pre-release
 * part, and reads three numbers from what is left. The comparison relies on parse having refused
 * leading zeros, since it compares numeric identifiers by length first.
 */
#include "update/version.h"

#include <charconv>

namespace update {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses values beyond 64 bits as well: 18446744073709551616 is one too many. Errors quote
// `whole`, not the part.
std::expected<uint64_t, std::string> number(std::string_view s, std::string_view whole) {
  // Numeric parts have no leading zeros.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
    return std::unexpected("invalid version \"" + std::string(whole) + "\"");
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected("invalid version \"" + std::string(whole) + "\"");
  }
  return v;
}

// Keeps empty parts, so "1..2" gives three and "" gives one; the callers' checks then refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

// One leading "v" is allowed, and to_string does not give it back.
std::expected<Version, std::string> Version::parse(std::string_view text) {
  std::string_view whole = text;
  if (text.starts_with('v')) text.remove_prefix(1);
  auto invalid = [&] { return std::unexpected("invalid version \"" + std::string(whole) + "\""); };
  // Taken off first because a build part may hold dashes: in "1.0.0+a-b" there is no pre-release.
  // It is checked and then dropped, so versions that differ only in it are equal.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return invalid();
    }
    text = text.substr(0, plus);
  }
  Version v;
  // Only the first dash separates: "1.0.0-rc-1" has the single identifier "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // "01" is refused, while "0" and "0a" pass.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return invalid();
      }
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return invalid();
  auto major = number(core[0], whole);
  auto minor = number(core[1], whole);
  auto patch = number(core[2], whole);
  if (!major || !minor || !patch) return invalid();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + pre_release[i];
  return s;
}

// Compares the three numbers, then the pre-release identifiers from left to right until two
// differ.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return b.pre_release.size() == 0
               ? (a.pre_release.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
               : std::strong_ordering::greater;
  }
  size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    // For rc.2 against rc.10 the lengths 1 and 2 decide, where a plain text comparison would put
    // "10" before "2". This also works for numbers too long for 64 bits.
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With equal beginnings the longer list ranks higher: alpha comes before alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace update
