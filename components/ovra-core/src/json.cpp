/*
 * Reads JSON from one in-memory text as a pull parser: the caller asks for the value it expects,
 * and the reader checks syntax, type and range at its current position. The first error is stored
 * and kept; the read functions test it on entry and return false, zero or empty, so a caller can
 * chain reads and check ok() afterwards. Containers follow a begin, next, read sequence, backed by
 * a depth count and a stack of first-member flags that move together. On top of this, record()
 * fills the fields of a struct, and the decoders produce nlohmann values and timestamps.
 */
#include "ovra_core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ovra_core::json {

std::string DecodeError::to_string() const {
  return fmt::format("{} at line {} column {}", what, line, column);
}

Reader::Reader(std::string_view text, int max_depth, InvalidUtf8 invalid_utf8)
    : text_(text), max_depth_(max_depth), invalid_utf8_(invalid_utf8) {}

// Going through offset() skips blanks first, so the error names the next token rather than the
// space before it.
void Reader::fail(std::string what) { fail_at(offset(), std::move(what)); }

void Reader::fail_at(size_t at, std::string what) {
  if (error_) return;
  at = std::min(at, text_.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns are 1-based and name the offending byte; at the end of input they name the last byte.
  uint64_t column = at < text_.size() ? at - line_start + 1 : at - line_start;
  error_ = DecodeError{std::move(what), line, column};
}

void Reader::skip_ws() {
  while (!at_end()) {
    char c = cur();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Moves past blanks as a side effect, so the result is where the next token starts, or the text's
// size.
size_t Reader::offset() {
  skip_ws();
  return pos_;
}

// Judges by the first byte alone and consumes nothing but blanks. A result of kBool or kNumber is
// thus no proof that the token is well formed; the matching read still has to check it.
Kind Reader::peek() {
  skip_ws();
  if (at_end()) return Kind::kEnd;
  switch (cur()) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return Kind::kNumber;
      return Kind::kInvalid;
  }
}

// Expects pos_ on the word's first byte and moves it only on a match. What follows the word is not
// looked at: in "nullx" the x is left for the next call, such as next_member() or finish(), to
// reject.
bool Reader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs.
    size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    if (pos_ + i >= text_.size()) {
      fail_at(text_.size(), "EOF while parsing a value");
    } else {
      fail_at(pos_ + i, fmt::format("invalid literal, expected `{}`", word));
    }
    return false;
  }
  pos_ += word.size();
  return true;
}

// Returns false without an error when the next value is something else, so a caller can try null
// first and then read the real type. Only a misspelt null sets the error.
bool Reader::read_null() {
  if (!ok()) return false;
  skip_ws();
  if (at_end() || cur() != 'n') return false;
  return expect_literal("null");
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; parse_string() rules those out before
// calling. U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0 when invalid.
size_t utf8_sequence(std::string_view s) {
  // Past the end this gives 0, which fails every range test below, so a sequence cut off by the
  // end of the text counts as invalid without a length check.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return b(i) >= lo && b(i) <= hi;
  };
  unsigned c = b(0);
  // C0 and C1 are left out because they could only start overlong forms. The narrowed second-byte
  // ranges below serve similar ends: E0 and F0 exclude overlong forms, ED excludes surrogates and
  // F4 excludes values above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length of the invalid sequence starting at s[0] (a byte >= 0x80 that starts no valid sequence):
// the longest start of a valid sequence, or the one byte.
size_t invalid_sequence(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = b(0);
  size_t len = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  if (b(i) < lo || b(i) > hi) return 1;
  ++i;
  while (i < len && b(i) >= 0x80 && b(i) <= 0xBF) ++i;
  // For E2 82 41 the loop stops at 41 with i at 2, so two bytes make one replacement and the
  // letter A survives. The cap keeps the result shorter than a full sequence.
  return std::min(i, len - 1);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Uses the same two length functions as parse_string(), so both turn a damaged run into the same
// number of U+FFFD marks. The result can be longer than the input, as one bad byte becomes three.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const size_t n = utf8_sequence(text.substr(i));
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out.append(kReplacement);
    i += invalid_sequence(text.substr(i));
  }
  return out;
}

namespace {

// True when none of the eight bytes at `p` can end a plain run of a string: no quote, no
// backslash, no control character and no byte of a multi-byte sequence. It may say false for a
// plain word (a borrow between bytes), never true for one that is not.
bool plain_word(const char* p) {
  // Copying through memcpy allows any alignment. Byte order does not matter, because the answer
  // only depends on whether any byte raised its high bit.
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Sets the high bit of a byte that is zero. XOR with a repeated character turns each match into
  // zero, so the same test finds quotes and backslashes.
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 from a byte such as 0x1F wraps to 0xFF and sets its high bit; the ~w term
  // drops bytes that had the high bit already.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) ==
         0;
}

}  // namespace

// Expects pos_ on the opening quote and leaves it after the closing one. A null out checks and
// skips the string without storing it, as skip() does. For a key, invalid UTF-8 is an error even
// in replace mode. On failure out may hold the part decoded so far.
bool Reader::parse_string(std::string* out, bool key) {
  ++pos_;  // opening quote
  if (out) out->clear();
  while (true) {
    if (at_end()) {
      fail_at(text_.size(), "EOF while parsing a string");
      return false;
    }
    // Copy a run of plain ASCII at once, looked over eight bytes at a time while no byte of them
    // can end it.
    size_t run = pos_;
    while (run + 8 <= text_.size() && plain_word(text_.data() + run)) run += 8;
    // Finishes the run byte by byte: the word test stops up to seven bytes early near the end, or
    // before the exact byte that ends the run.
    while (run < text_.size()) {
      auto u = static_cast<unsigned char>(text_[run]);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++run;
    }
    if (out) out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    // Back at the loop's top the end of input is reported as an unterminated string.
    if (at_end()) continue;
    auto c = static_cast<unsigned char>(cur());
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    if (c >= 0x80) {
      size_t n = utf8_sequence(text_.substr(pos_));
      if (n == 0 && invalid_utf8_ == InvalidUtf8::kReplace && !key) {
        if (out) out->append(kReplacement);
        pos_ += invalid_sequence(text_.substr(pos_));
        // read_json_value() compares this count before and after a value to learn whether the raw
        // text needs repair.
        ++replaced_;
        continue;
      }
      if (n == 0) {
        fail_at(pos_, "invalid UTF-8 in string");
        return false;
      }
      if (out) out->append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // Escape.
    ++pos_;
    if (at_end()) {
      fail_at(text_.size(), "EOF while parsing a string");
      return false;
    }
    char e = cur();
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        fail_at(pos_, "invalid escape");
        return false;
    }
    if (plain != 0) {
      if (out) out->push_back(plain);
      ++pos_;
      continue;
    }
    // Reads four hex digits starting at `at`, checking the bounds for each one. On failure it has
    // already set the error, so callers just return.
    auto hex4 = [&](size_t at, uint32_t& value) {
      value = 0;
      for (size_t i = 0; i < 4; ++i) {
        if (at + i >= text_.size()) {
          fail_at(text_.size(), "EOF while parsing a string");
          return false;
        }
        int h = hex_value(text_[at + i]);
        if (h < 0) {
          fail_at(at + i, "invalid escape");
          return false;
        }
        value = value * 16 + static_cast<uint32_t>(h);
      }
      return true;
    };
    uint32_t cp = 0;
    if (!hex4(pos_ + 1, cp)) return false;
    // pos_ is still on the u here, so this is the backslash; it must be taken before pos_ moves
    // past the u and its four digits.
    size_t escape_at = pos_ - 1;
    pos_ += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail_at(escape_at, "lone trailing surrogate in hex escape");
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      // The substr() cannot throw: hex4 has just proved that the four digits before pos_ exist.
      // The order of the tests matters too, as hex4 must run before low is compared.
      if (text_.substr(pos_, 2) != "\\u" || !hex4(pos_ + 2, low) || low < 0xDC00 || low > 0xDFFF) {
        // A bad digit or the end of input in the second half has its own, more exact error
        // already.
        if (ok()) fail_at(escape_at, "lone leading surrogate in hex escape");
        return false;
      }
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

// Walks the strict JSON number grammar without converting: "01", "1.", ".5" and "-" all fail.
// Expects pos_ to be inside the text. The token is a view into the text and includes the sign. Any
// fraction or exponent clears integer, so 1e2 and 1.0 do not count as integers even though their
// values are whole.
bool Reader::scan_number(std::string_view& token, bool& integer) {
  size_t start = pos_;
  auto digit = [&] { return !at_end() && cur() >= '0' && cur() <= '9'; };
  integer = true;
  if (cur() == '-') ++pos_;
  if (!digit()) {
    fail_at(pos_, "invalid number");
    return false;
  }
  if (cur() == '0') {
    ++pos_;
    if (digit()) {
      fail_at(pos_, "invalid number");
      return false;
    }
  } else {
    while (digit()) ++pos_;
  }
  if (!at_end() && cur() == '.') {
    integer = false;
    ++pos_;
    if (!digit()) {
      fail_at(pos_, "invalid number");
      return false;
    }
    while (digit()) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (!digit()) {
      fail_at(pos_, "invalid number");
      return false;
    }
    while (digit()) ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return true;
}

// Looks ahead to name the next value for an error message, and puts pos_ back where it was. If the
// value turns out malformed, that error is set and the result is empty. At the end of input or on
// an invalid byte it returns empty with no error, so fail_type() handles those two first.
std::string Reader::describe_next() {
  switch (peek()) {
    case Kind::kNull:
    case Kind::kBool: {
      // A misspelt literal is a syntax error, not a value of the wrong kind.
      size_t save = pos_;
      std::string_view word = cur() == 'n' ? "null" : (cur() == 't' ? "true" : "false");
      if (!expect_literal(word)) return {};
      pos_ = save;
      return word == "null" ? std::string("null") : fmt::format("boolean `{}`", word);
    }
    case Kind::kObject:
      return "map";
    case Kind::kArray:
      return "sequence";
    case Kind::kString: {
      size_t save = pos_;
      std::string s;
      if (!parse_string(&s)) return {};
      pos_ = save;
      return fmt::format("string {:?}", s);
    }
    case Kind::kNumber: {
      size_t save = pos_;
      std::string_view token;
      bool integer = false;
      if (!scan_number(token, integer)) return {};
      pos_ = save;
      return fmt::format("{} `{}`", integer ? "integer" : "floating point", token);
    }
    default:
      return {};
  }
}

// Picks the most basic problem: end of input, then a byte that starts no value, then a malformed
// value, and only then a wrong type. The number 12 where "a boolean" is expected gives "invalid
// type: integer `12`, expected a boolean".
void Reader::fail_type(std::string_view expected) {
  if (!ok()) return;
  Kind k = peek();
  if (k == Kind::kEnd) {
    fail_at(text_.size(), "EOF while parsing a value");
    return;
  }
  if (k == Kind::kInvalid) {
    fail_at(pos_, "expected value");
    return;
  }
  size_t at = pos_;
  std::string found = describe_next();
  if (!ok()) return;  // the value itself was malformed
  fail_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

std::string Reader::read_string(std::string_view expected) {
  if (!ok()) return {};
  if (peek() != Kind::kString) {
    fail_type(expected);
    return {};
  }
  std::string s;
  if (!parse_string(&s)) return {};
  return s;
}

// False is also the result of a failure, so ok() has to be checked before the value is used. The
// same holds for the zero that the number readers return.
bool Reader::read_bool() {
  if (!ok()) return false;
  if (peek() != Kind::kBool) {
    fail_type("a boolean");
    return false;
  }
  if (cur() == 't') return expect_literal("true");
  expect_literal("false");
  return false;
}

// The token has passed scan_number(), so a from_chars() failure here means the value does not fit
// T: 4294967296 read as u32 ends in "number out of range".
template <class T>
T Reader::read_integer(std::string_view expected) {
  if (!ok()) return 0;
  if (peek() != Kind::kNumber) {
    fail_type(expected);
    return 0;
  }
  size_t start = pos_;
  std::string_view token;
  bool integer = false;
  if (!scan_number(token, integer)) return 0;
  if (!integer) {
    fail_at(start, fmt::format("invalid type: floating point `{}`, expected {}", token, expected));
    return 0;
  }
  T value{};
  // Keeps negative numbers for unsigned types apart from the range error. It goes by the sign
  // alone, so -0 is refused as well.
  if (std::is_unsigned_v<T> && token.front() == '-') {
    fail_at(start, fmt::format("invalid value: integer `{}`, expected {}", token, expected));
    return 0;
  }
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) {
    fail_at(start, fmt::format("number out of range: integer `{}`, expected {}", token, expected));
    return 0;
  }
  return value;
}

int64_t Reader::read_i64() { return read_integer<int64_t>("i64"); }
uint64_t Reader::read_u64() { return read_integer<uint64_t>("u64"); }
int32_t Reader::read_i32() { return read_integer<int32_t>("i32"); }
uint32_t Reader::read_u32() { return read_integer<uint32_t>("u32"); }

// Takes integer tokens as well, so 3 reads as 3.0.
double Reader::read_f64() {
  if (!ok()) return 0;
  if (peek() != Kind::kNumber) {
    fail_type("f64");
    return 0;
  }
  size_t start = pos_;
  std::string_view token;
  bool integer = false;
  if (!scan_number(token, integer)) return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    size_t e = token.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-') return 0.0;
    fail_at(start, fmt::format("number out of range: `{}`, expected f64", token));
    return 0;
  }
  if (ec != std::errc() || end != token.data() + token.size()) {
    fail_at(start, "invalid number");
    return 0;
  }
  return value;
}

// Opens a container; expects pos_ on its bracket. depth_ and first_ grow together here and shrink
// together in next_member(), and first_ starts as true because no member has been read. With a
// limit of 2, "[[" is accepted and a third bracket fails.
bool Reader::enter(size_t at) {
  if (depth_ >= max_depth_) {
    fail_at(at, "recursion limit exceeded");
    return false;
  }
  ++depth_;
  ++pos_;
  first_.push_back(true);
  return true;
}

// After true, call next_key() and read one value per key until it returns false; that last call
// consumes the closing brace and leaves the container.
bool Reader::begin_object(std::string_view expected) {
  if (!ok()) return false;
  if (peek() != Kind::kObject) {
    fail_type(expected);
    return false;
  }
  return enter(pos_);
}

bool Reader::begin_array(std::string_view expected) {
  if (!ok()) return false;
  if (peek() != Kind::kArray) {
    fail_type(expected);
    return false;
  }
  return enter(pos_);
}

// Steps to the next member of the innermost container. False means either that the container was
// closed or that something failed, and ok() tells which. The value of the previous member must
// have been consumed, or its first byte is reported as a missing comma.
bool Reader::next_member(char close, std::string_view container) {
  if (!ok() || first_.empty()) return false;
  skip_ws();
  if (at_end()) {
    fail_at(text_.size(), "EOF while parsing " + std::string(container));
    return false;
  }
  if (cur() == close) {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
  }
  // No comma is due before the first member. In "[,1]" this returns true on the comma, and the
  // value read that follows reports it.
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (cur() != ',') {
    fail_at(pos_, std::string("expected `,` or `") + close + "`");
    return false;
  }
  ++pos_;
  skip_ws();
  // When the text ends right after a comma this still returns true; next_key() or the value read
  // then reports the end of input.
  if (!at_end() && cur() == close) {
    fail_at(pos_, "trailing comma");
    return false;
  }
  return true;
}

// On success pos_ is just after the colon, ready for the value read, and key has been overwritten.
bool Reader::next_key(std::string& key) {
  if (!next_member('}', "an object")) return false;
  if (at_end()) {
    fail_at(text_.size(), "EOF while parsing an object");
    return false;
  }
  if (cur() != '"') {
    fail_at(pos_, "key must be a string");
    return false;
  }
  if (!parse_string(&key, /*key=*/true)) return false;
  skip_ws();
  if (at_end()) {
    fail_at(text_.size(), "EOF while parsing an object");
    return false;
  }
  if (cur() != ':') {
    fail_at(pos_, "expected `:`");
    return false;
  }
  ++pos_;
  return true;
}

bool Reader::next_element() { return next_member(']', "a list"); }

// Checks one whole value and drops it, holding it to the same syntax and depth rules as a real
// read. Each turn steps the innermost open container and then consumes one value or opens another
// container. For {"a":[1]} it opens the object, reads key a, opens the array, passes 1, closes the
// array and then the object, and returns when open is empty.
void Reader::skip() {
  // One entry per container entered here, true for an object: a loop, not recursion, so deep
  // nesting under a raised depth limit cannot exhaust the stack.
  std::vector<bool> open;
  std::string key;
  while (ok()) {
    if (!open.empty()) {
      const bool more = open.back() ? next_key(key) : next_element();
      if (!ok()) return;
      if (!more) {
        open.pop_back();
        if (open.empty()) return;
        // A closed container was itself the value its parent waited for, so the loop goes on with
        // the parent's next member.
        continue;
      }
    }
    switch (peek()) {
      case Kind::kObject:
        if (!begin_object("a value")) return;
        open.push_back(true);
        continue;
      case Kind::kArray:
        if (!begin_array("a value")) return;
        open.push_back(false);
        continue;
      case Kind::kString:
        parse_string(nullptr);
        break;
      case Kind::kNumber: {
        std::string_view token;
        bool integer = false;
        scan_number(token, integer);
        break;
      }
      case Kind::kBool:
        read_bool();
        break;
      case Kind::kNull:
        read_null();
        break;
      case Kind::kEnd:
        fail_at(text_.size(), "EOF while parsing a value");
        return;
      case Kind::kInvalid:
        fail_at(pos_, "expected value");
        return;
    }
    // A plain value outside any container is the whole value. Inside one, the loop goes on and its
    // condition catches an error from the read above.
    if (open.empty()) return;
  }
}

// Gives the exact bytes of the next value without blanks around it, as a view that lives only as
// long as the input text. Strings in it are checked but not decoded, so in replace mode the bytes
// can still hold invalid UTF-8.
std::string_view Reader::read_raw() {
  if (!ok()) return {};
  size_t start = offset();
  skip();
  if (!ok()) return {};
  return text_.substr(start, pos_ - start);
}

void Reader::finish() {
  if (!ok()) return;
  skip_ws();
  if (!at_end()) fail_at(pos_, "trailing characters");
}

// Fills a struct from an object, matched by key, or from an array, matched by position in the
// field list. Targets are written as their values arrive, so after an error the earlier ones keep
// what was read. Unknown keys are skipped.
void record(Reader& r, std::string_view name, std::initializer_list<FieldRef> fields) {
  if (!r.ok()) return;
  const size_t n = fields.size();
  // Only an error names it: a page of items decodes a record per item and per nested object.
  auto expected_text = [name] { return fmt::format("struct {}", name); };
  // Fields seen are tracked as bits of one uint64_t, and shifting by 64 or more would be
  // undefined.
  if (n > 64) {
    r.fail(fmt::format("{} declares too many fields", expected_text()));
    return;
  }
  const FieldRef* f = fields.begin();
  Kind kind = r.peek();
  if (kind == Kind::kObject) {
    if (!r.begin_object(/*expected=*/"an object")) return;  // the kind is known to match
    uint64_t seen = 0;
    std::string key;
    while (r.next_key(key)) {
      size_t i = 0;
      while (i < n && f[i].key != key) ++i;
      if (i == n) {
        r.skip();
        continue;
      }
      uint64_t bit = uint64_t{1} << i;
      if (seen & bit) {
        // The key and colon are already consumed, so the error points at the second value.
        r.fail(fmt::format("duplicate field `{}`", key));
        return;
      }
      seen |= bit;
      f[i].read(r, f[i].target);
      if (!r.ok()) return;
    }
    if (!r.ok()) return;
    for (size_t i = 0; i < n; ++i) {
      // Only kRequired fields must appear in an object; other targets are left untouched when
      // absent.
      if (!(seen & (uint64_t{1} << i)) && f[i].presence == Presence::kRequired) {
        r.fail_at(r.consumed() - 1, fmt::format("missing field `{}`", f[i].key));
        return;
      }
    }
    return;
  }
  if (kind == Kind::kArray) {
    if (!r.begin_array(/*expected=*/"an array")) return;  // the kind is known to match
    const std::string expected = expected_text();
    for (size_t i = 0; i < n; ++i) {
      if (!r.next_element()) {
        if (!r.ok()) return;
        for (size_t j = i; j < n; ++j) {
          // Stricter than the object form: a position may be missing only if its field is
          // kDefault.
          if (f[j].presence != Presence::kDefault) {
            // Names both the elements found and the first position that has no default.
            r.fail_at(r.consumed() - 1,
                      fmt::format("invalid length {}: array too short, no element at position {}, "
                                  "expected {} with {} elements",
                                  i, j, expected, n));
            return;
          }
        }
        return;
      }
      f[i].read(r, f[i].target);
      if (!r.ok()) return;
    }
    if (r.next_element()) {
      r.fail(fmt::format("invalid length: more than {} elements, expected {} with {} elements", n,
                         expected, n));
    }
    return;
  }
  r.fail_type(expected_text());
}

namespace {

// Two passes: read_raw() checks syntax and depth with this reader's rules, then the library parses
// the same bytes. out is assigned only after a successful parse, so it keeps its old value on
// failure.
template <class J>
void read_json_value(Reader& r, J& out) {
  size_t start = r.offset();
  const uint64_t replaced = r.replaced();
  std::string_view raw = r.read_raw();
  if (!r.ok()) return;
  try {
    // The repaired copy is made only if this very value had replacements. Keys cannot be affected,
    // as the first pass rejects invalid UTF-8 in them.
    out = r.replaced() == replaced ? J::parse(raw) : J::parse(replace_invalid_utf8(raw));
  } catch (const std::exception& e) {
    // The syntax was checked above; what is left is a number too large for a double. Drop the
    // library's "[json.exception...] " tag from its message.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    r.fail_at(start, std::string(what));
  }
}

}  // namespace

void Decoder<nlohmann::json>::read(Reader& r, nlohmann::json& out) { read_json_value(r, out); }

void Decoder<nlohmann::ordered_json>::read(Reader& r, nlohmann::ordered_json& out) {
  read_json_value(r, out);
}

void Decoder<timestamp::UtcTime>::read(Reader& r, timestamp::UtcTime& out) {
  if (!r.ok()) return;
  if (r.peek() != Kind::kString) {
    r.fail_type("an RFC 3339 date and time");
    return;
  }
  size_t start = r.offset();
  std::string text = r.read_string();
  if (!r.ok()) return;
  // "UTC" in any letter case stands for "Z" (optionally after one blank). Only such a text is
  // copied to be rewritten: a listing holds a few timestamps per item.
  std::string normal;
  // Points into either text or normal, which is why normal is declared outside the branch: it has
  // to outlive the view.
  std::string_view parsed = text;
  // OR with 0x20 folds ASCII case. No bytes other than the two cases of u, t and c can match the
  // comparisons below.
  auto lower = [](char c) { return static_cast<char>(static_cast<unsigned char>(c) | 0x20); };
  if (text.size() >= 3 && lower(text[text.size() - 3]) == 'u' &&
      lower(text[text.size() - 2]) == 't' && lower(text[text.size() - 1]) == 'c') {
    // "2024-01-02T03:04:05 utc" becomes "2024-01-02T03:04:05Z".
    normal = text.substr(0, text.size() - 3);
    if (!normal.empty() && normal.back() == ' ') normal.pop_back();
    normal += 'Z';
    parsed = normal;
  }
  auto t = timestamp::parse(parsed);
  if (!t) {
    r.fail_at(start, fmt::format("invalid date-time {:?}: {}", text, t.error()));
    return;
  }
  out = *t;
}

}  // namespace ovra_core::json
