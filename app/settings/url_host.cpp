/*
 * Parses a URL far enough to get its scheme, host and port, and serialises the host in one normal
 * form. parse_origin_of cleans the text, splits off scheme and authority, drops userinfo and
 * checks the port. parse_host then picks the host form: brackets go to parse_ipv6, a non-special
 * scheme keeps an opaque host, and the rest is percent-decoded and passed to domain_to_ascii,
 * which hands names with a numeric last label to parse_ipv4. Failures travel up as an empty
 * optional, which url_host replaces with its whole input.
 */
#include "app/settings/url_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/utf8.h"

namespace app {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0a:
    case 0x0d:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

uint32_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Lies above 65535, so it never equals a port that passed the range check.
  return 0x10000;  // none
}

// Applied after percent-decoding, so a '%' still present here is a stray one or came from "%25";
// either way the domain is rejected.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it stays as written. Decoded text is not scanned again:
    // "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. None when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Nothing left after the prefix means zero, so "0x" is 0. Digits are checked against the radix,
  // so "08" is not a number.
  uint64_t value = 0;
  for (char c : s) {
    int d = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The cap is beyond every limit in parse_ipv4, yet small enough that one more multiplication
    // by 16 cannot overflow 64 bits.
    if (value > 0xffffffffull * 256) value = 0xffffffffull * 256;  // saturate: already too big
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored. The all-digits test
// comes first because "08" is no valid number but still has to count as numeric: "a.08" then fails
// in parse_ipv4 instead of passing as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
         "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> pieces{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reading past the end yields NUL, which is no hex digit, colon or dot, so the look-aheads below
  // need no bounds checks.
  auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" takes up one zero piece at once, and compress holds the index just after it. A second
    // "::" is rejected, since the split of zeros between the two would be ambiguous.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; go back and read them again as the first decimal part
      // of an embedded IPv4 address.
      p -= length;
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int d = at(p) - '0';
          if (v == -1) {
            v = d;
          } else if (v == 0) {
            // A further digit after a leading zero is refused, so "01" fails while "0" is
            // accepted.
            return std::nullopt;
          } else {
            v = v * 10 + d;
          }
          if (v > 255) return std::nullopt;
          ++p;
        }
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails, while "1::" goes on to the
      // compression branch.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "::1", compress is 1 and piece is 2, so one swap exchanges pieces[1] with pieces[7].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  size_t best_start = 8, best_len = 1;
  // best_start stays 8, an index the output loop never reaches, when no run has two zeros. The
  // strict comparison below keeps the first of equally long runs.
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // An earlier piece has already written its own colon, so one more completes the "::"; at
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    // ASCII names are just lower-cased here and do not go through ICU.
    for (char c : domain) out += lower(c);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char buf[512];
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       buf, sizeof buf, &info, &status);
    // Closed before the result is examined, so the failure return below does not leak the handle.
    // Output longer than buf makes ICU set a failure status, which ends in no host.
    uidna_close(idna);
    // Hyphen placement is not checked by the URL standard.
    uint32_t errors =
        info.errors & ~static_cast<uint32_t>(UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4);
    if (U_FAILURE(status) || errors != 0) return std::nullopt;
    out.assign(buf, static_cast<size_t>(n));
  }
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Checked on the converted name, so digits that were percent-encoded or mapped to ASCII by IDNA
  // are also recognised as an IPv4 address.
  if (ends_in_number(out)) return parse_ipv4(out);
  return out;
}

// The origin parts of `input`, or none when the URL does not parse or has no host.
std::optional<UrlOrigin> parse_origin_of(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme += lower(text[i]);
  // The views from here on point into text, which must therefore stay unchanged until the end.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                 scheme == "ftp" || scheme == "file";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (scheme == "file" || !special) {
    // These schemes need exactly "//" before the host. The other special ones accept any number of
    // slashes, even none, so "https:example.com" has a host.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
  } else {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);

  std::string_view host_port = authority;
  if (scheme != "file") {
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) host_port = authority.substr(at + 1);
  }
  const size_t port_at = port_colon(host_port);
  std::string_view host = host_port.substr(0, port_at);
  std::optional<uint16_t> port_number;
  if (port_at != std::string_view::npos) {
    if (scheme == "file") return std::nullopt;
    std::string_view port = host_port.substr(port_at + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps value small enough that a long run of digits cannot
      // overflow it.
      if (value > 65535) return std::nullopt;
    }
    // An empty port, or the scheme's default port, is no port.
    if (!port.empty() && value != default_port(scheme)) {
      port_number = static_cast<uint16_t>(value);
    }
  }
  auto origin = [&](std::optional<std::string> parsed) -> std::optional<UrlOrigin> {
    if (!parsed) return std::nullopt;
    return UrlOrigin{scheme, std::move(*parsed), port_number};
  };
  if (host.empty()) return std::nullopt;  // a special URL needs a host; others have none
  auto parsed = parse_host(host, special);
  // For a file URL, "localhost" means the same as an empty host, so it gives no origin either.
  if (parsed && scheme == "file" && *parsed == "localhost") return std::nullopt;
  return origin(parsed);
}

}  // namespace

// Brackets hide the colons of an IPv6 address: in "[::1]:8080" the result is 5. With no port the
// result is npos, which callers can pass to substr to get the whole text.
size_t port_colon(std::string_view host_port) {
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view host, bool special) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    // Tested before the scheme kind, so brackets mean IPv6 for every scheme. "[]" fails because no
    // pieces are read.
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  if (!special) {
    // Opaque host: kept as written, controls and non-ASCII bytes percent-encoded.
    std::string out;
    for (char c : host) {
      auto u = static_cast<unsigned char>(c);
      // '%' is not in this set, so escapes already in an opaque host are kept, not decoded.
      if (forbidden_host(u)) return std::nullopt;
      if (u < 0x20 || u >= 0x7f) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", u);
        out += buf;
      } else {
        out += c;
      }
    }
    return out;
  }
  // Decoding can produce bytes that are not UTF-8, so the text is made valid before the domain
  // conversion.
  return domain_to_ascii(utf8::lossy(percent_decode(host)));
}

std::optional<std::string> parse_url_host(std::string_view url) {
  if (auto parsed = parse_origin_of(url)) return std::move(parsed->host);
  return std::nullopt;
}

std::string url_host(std::string_view url) {
  if (auto parsed = parse_origin_of(url)) return parsed->host;
  return std::string(url);
}

std::optional<UrlOrigin> url_origin(std::string_view url) { return parse_origin_of(url); }

}  // namespace app
