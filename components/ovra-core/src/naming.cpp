/*
 * Checks, repairs and disambiguates file names so they can exist on Windows as well as elsewhere.
 * Validation reports the first problem as German text, while sanitizing replaces offending
 * characters with underscores. Name clashes are judged on lower-case forms, and a clashing item
 * gets the end of its id added. Character classes are tested byte by byte, whereas case mapping
 * goes through ICU.
 */
#include "ovra_core/naming.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_map>

namespace ovra_core::naming {
namespace {

// Held in upper case, because is_reserved_windows_name() upper-cases its input before an exact
// comparison.
constexpr std::string_view kReservedNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",  "COM8",
    "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$"};

// Path and stream separators and NUL: never allowed, replaced in both modes.
bool is_separator_class(unsigned char c) { return c == 0 || c == '/' || c == ':' || c == '\\'; }

// Windows wildcard and redirection characters.
bool is_wildcard_class(unsigned char c) {
  return c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Zero is left out because is_separator_class() covers it, and that test applies in both modes.
bool is_control_class(unsigned char c) { return c >= 0x01 && c <= 0x1f; }

bool ends_in_dot_or_blank(std::string_view s) {
  return !s.empty() && (s.back() == '.' || s.back() == ' ');
}

// ICU puts U+FFFD in place of invalid UTF-8, so case-mapped text is always valid even if the input
// was not.
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Start of the last `n` characters of UTF-8 text (continuation bytes belong to the character
// before them).
size_t last_chars_start(std::string_view text, size_t n) {
  size_t pos = text.size();
  size_t seen = 0;
  while (pos > 0 && seen < n) {
    --pos;
    // Only a byte that is not of the form 10xxxxxx starts a character. For "aé1" and n = 2 the
    // walk passes 1 and both bytes of é and returns 1. Text with fewer than n characters gives 0.
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++seen;
  }
  return pos;
}

}  // namespace

// The root locale makes the result the same on every machine; a Turkish locale, for one, would map
// i differently.
std::string to_upper(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

bool is_reserved_windows_name(std::string_view name) {
  // Only the part before the first dot counts, so "con.txt" and "nul.tar.gz" are reserved while
  // "console.txt" is not. A name starting with a dot has an empty stem and passes.
  std::string_view stem = name.substr(0, name.find('.'));
  if (stem.empty()) return false;
  std::string upper = to_upper(stem);
  return std::find(std::begin(kReservedNames), std::end(kReservedNames), upper) !=
         std::end(kReservedNames);
}

// Returns on the first problem found, so the order of the checks decides which message a name with
// several faults gets.
std::expected<void, std::string> validate_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected("Dateiname ist leer oder ein Verzeichnisverweis");
  }
  // The limit counts bytes, so an umlaut in UTF-8 uses two of the 255.
  if (name.size() > 255) {
    return std::unexpected(
        fmt::format("Dateiname ist zu lang ({} Bytes, maximal 255)", name.size()));
  }
  if (is_reserved_windows_name(name)) {
    return std::unexpected(fmt::format(
        "\"{}\" ist unter Windows ein reservierter Gerätename und kann dort nicht synchronisiert "
        "werden",
        name));
  }
  // Every offending character is ASCII, and UTF-8 never uses ASCII bytes inside a multi-byte
  // sequence, so a byte scan finds exactly the offending characters.
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (is_separator_class(c)) {
      return std::unexpected(
          fmt::format("Dateiname enthält das unzulässige Zeichen \"{}\"", std::string(1, ch)));
    }
    if (is_wildcard_class(c)) {
      return std::unexpected(
          fmt::format("Dateiname enthält \"{}\" — unter Windows unzulässig", std::string(1, ch)));
    }
    if (is_control_class(c)) {
      return std::unexpected(fmt::format(
          "Dateiname enthält \"Steuerzeichen 0x{:02x}\" — unter Windows unzulässig", c));
    }
  }
  if (ends_in_dot_or_blank(name)) {
    return std::unexpected("Dateiname endet mit Punkt oder Leerzeichen — unter Windows unzulässig");
  }
  return {};
}

// Replaces one byte with one underscore, so only a reserved name gets longer. Without windows only
// separators and NUL are replaced.
std::string sanitize_name(std::string_view name, bool windows) {
  std::string out(name);
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (is_separator_class(c) || (windows && (is_wildcard_class(c) || is_control_class(c)))) {
      ch = '_';
    }
  }
  if (!windows) return out;
  // Tested after the replacement above, which can already have settled it: "NUL:" has become
  // "NUL_" and needs no prefix. "CON." gets both repairs and ends as "_CON_".
  if (is_reserved_windows_name(out)) out.insert(out.begin(), '_');
  // One replacement is enough, since just the last character matters: "a.." becomes "a._".
  if (ends_in_dot_or_blank(out)) out.back() = '_';
  return out;
}

// Adds the last six characters of the id before the extension: "report.pdf" with id "abc123456"
// becomes "report (123456).pdf". A shorter id is used whole.
std::string conflict_name(std::string_view name, std::string_view id) {
  std::string_view suffix = id.substr(last_chars_start(id, 6));
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" gets the suffix at its end.
  if (dot != std::string_view::npos && dot != 0) {
    return fmt::format("{} ({}).{}", name.substr(0, dot), suffix, name.substr(dot + 1));
  }
  return fmt::format("{} ({})", name, suffix);
}

std::vector<std::string> assign_unique_names(std::span<const std::string> taken,
                                             std::span<const NamedItem> items) {
  // Items are handled in order of id, so who keeps the plain name does not depend on the order of
  // the input. Indexes are sorted rather than items, so each result lands at its item's own
  // position.
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares through char_traits<char>, which orders like memcmp (unsigned bytes).
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].first < items[b].first; });

  std::unordered_map<std::string, uint64_t> counts;
  for (const std::string& name : taken) ++counts[to_lower(name)];

  std::vector<std::string> result(items.size());
  for (size_t i : order) {
    const auto& [id, name] = items[i];
    // Keyed by lower case, so names that differ only in case clash. With "A.txt" taken, the item
    // "a.txt" with id "id2" becomes "a (id2).txt".
    uint64_t& count = counts[to_lower(name)];
    result[i] = count == 0 ? name : conflict_name(name, id);
    ++count;
  }
  return result;
}

}  // namespace ovra_core::naming
