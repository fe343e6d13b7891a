/*
 * Decodes UTF-8 one character at a time and builds validation, lossy copying and trimming on that
 * step. The returned length tells the caller how far to advance, and zero marks bytes that cannot
 * be decoded. Trimming narrows a view without copying, so its result lives only as long as the
 * caller's text.
 */
#include "app/base/utf8.h"

namespace app::utf8 {

size_t decode(std::string_view text, size_t pos, char32_t* out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The byte at pos is read before any length check, so pos must be below text.size().
  unsigned char b0 = byte(pos);
  size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return 0;
    // For the bytes e2 82 ac, cp goes from 0x02 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong two-byte forms need no test here, since the lead bytes 0xc0 and 0xc1 were refused
  // above.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  *out = cp;
  return len;
}

bool valid(std::string_view text) {
  char32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    size_t n = decode(text, pos, &cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    size_t n = decode(text, pos, &cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skipping a single byte keeps valid text after a broken lead: e2 41 gives one U+FFFD and
      // then "A".
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    size_t n = decode(text, 0, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    size_t n = decode(text, start, &cp);
    // The length test catches stray continuation bytes: for 20 80 the step back lands on the
    // space, but 0 + 1 is not 2, so nothing is cut.
    if (n == 0 || start + n != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace app::utf8
