/*
 * Writes JSON straight onto the end of a caller's string. Values and keys first go through
 * `separate`, which decides on the comma from a stack with one flag per open container; `key` sets
 * `after_key_`, so the value behind its colon gets none. Strings pass through
 * `append_json_string`, which copies plain runs whole and checks or escapes the rest. A refused
 * string is left out while writing goes on, so the caller must look at `ok()` before using the
 * text. Calls to begin and end must pair up, since an end pops the stack without looking.
 */
#include "json_text.h"

#include <charconv>

namespace ovra_fake {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode's table of well-formed
// byte sequences, which dump() holds strings to), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length test comes before the read, so a sequence cut off by the end of `s` gives 0.
  auto tail = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  // After E0 a second byte below A0 would spell a code point that fits in two bytes: E0 9F BF is
  // refused, E0 A0 80 is U+0800.
  if (b == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if (b == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (b == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (b == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(text.substr(i));
      if (n == 0) {
        // Drops the opening quote and whatever was copied before the bad byte.
        out.resize(start);
        return false;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

// In {"a":1,"b":2} the key a finds the flag true and clears it, 1 only clears `after_key_`, and b
// finds the flag false and gets the comma.
void JsonText::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void JsonText::open(char c) {
  separate();
  out_.push_back(c);
  first_.push_back(true);
}

JsonText& JsonText::begin_object() {
  open('{');
  return *this;
}

JsonText& JsonText::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonText& JsonText::begin_array() {
  open('[');
  return *this;
}

JsonText& JsonText::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  if (!append_json_string(out_, name)) ok_ = false;
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonText& JsonText::string(std::string_view text) {
  separate();
  if (!append_json_string(out_, text)) ok_ = false;
  return *this;
}

JsonText& JsonText::string_or_null(const std::optional<std::string>& text) {
  return text ? string(std::string_view(*text)) : null();
}

JsonText& JsonText::number(int64_t value) {
  separate();
  char buf[24];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);  // 24 digits always suffice
  out_.append(buf, written.ptr);
  return *this;
}

JsonText& JsonText::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonText& JsonText::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace ovra_fake
