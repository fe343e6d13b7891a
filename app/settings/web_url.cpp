/*
 * Parses a whole URL into a WebUrl and writes one back as text. parse_web_url cleans the text,
 * takes the scheme, cuts off the fragment and then the query, and splits the rest into authority
 * and path, leaving host syntax to parse_host. Parts are normalised and percent-encoded as they
 * are stored, so to_string just joins them. The scheme steers the parse: special schemes take
 * backslashes as slashes, file allows an empty host and drive letters, and others may have an
 * opaque path.
 */
#include "app/settings/web_url.h"

#include <cstdio>
#include <vector>

#include "app/base/utf8.h"
#include "app/settings/url_host.h"

namespace app {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// '%' is in none of the sets, so an escape already in the text is kept and not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      // A query encodes '#' and leaves a backtick alone; a fragment does the opposite.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (in_set(u, set)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}
bool drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Splits `text` into segments, resolving "." and ".." as the standard's path state does.
std::vector<std::string> path_segments(std::string_view text, bool special, bool file) {
  std::vector<std::string> path;
  auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const bool last = end == text.size();
    std::string_view buffer = text.substr(start, end - start);
    if (double_dot(buffer)) {
      // A drive letter acts as the root of a file path: ".." after "C:" leaves it in place, so
      // "C:/.." becomes "/C:/".
      const bool keep_drive = file && path.size() == 1 && path[0].size() == 2 &&
                              is_alpha(path[0][0]) && path[0][1] == ':';
      if (!path.empty() && !keep_drive) path.pop_back();
      // A dot segment at the end leaves an empty segment behind, which keeps the final slash:
      // "a/b/.." becomes "/a/".
      if (last) path.emplace_back();
    } else if (single_dot(buffer)) {
      if (last) path.emplace_back();
    } else {
      std::string segment = encoded(buffer, EncodeSet::kPath);
      // Turns "C|" into "C:". Neither character is in the path set, so the encoded segment still
      // has two characters and index 1 is valid.
      if (file && path.empty() && drive_letter(buffer)) segment[1] = ':';
      path.push_back(std::move(segment));
    }
    if (last) break;
    start = end + 1;
  }
  return path;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leaves out the userinfo, so credentials in the URL do not appear in the result.
std::string WebUrl::origin() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  return s;
}

std::string WebUrl::to_string() const {
  std::string s = scheme + ":";
  if (has_host) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host;
    if (port) s += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    s += "/.";  // keeps a path that begins with an empty segment from reading as a host
  }
  s += path;
  // The test is for presence, not content, so a URL ending in a bare "?" keeps it; the fragment
  // works the same way.
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid URL \"" + std::string(text) + "\": " + std::string(why));
  };
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go wherever they are.
  std::string_view trimmed = text;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
    trimmed.remove_suffix(1);
  }
  std::string cleaned;
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  if (cleaned.empty()) return invalid("empty");
  // The views below all point into this string, so it has to live until the end of the function.
  const std::string input = utf8::lossy(cleaned);

  size_t colon = 0;
  if (is_alpha(input[0])) {
    colon = 1;
    while (colon < input.size() &&
           (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.')) {
      ++colon;
    }
  }
  if (colon == 0 || colon >= input.size() || input[colon] != ':') return invalid("no scheme");

  WebUrl out;
  for (size_t i = 0; i < colon; ++i) out.scheme += lower(input[i]);
  const bool special = is_special(out.scheme);
  const bool file = out.scheme == "file";
  out.has_host = file;  // a file URL's host is empty at least
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Query and fragment end every form.
  std::string_view fragment_text, query_text;
  bool has_fragment = false, has_query = false;
  // The fragment must go first, because a '?' after '#' belongs to it: "x?b#c?d" has query "b" and
  // fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment_text = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    query_text = rest.substr(question + 1);
    rest = rest.substr(0, question);
    has_query = true;
  }
  if (has_query) {
    out.query = encoded(query_text, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  }
  if (has_fragment) out.fragment = encoded(fragment_text, EncodeSet::kFragment);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    // Even "https:host" has an authority. File and non-special URLs need two slashes, and without
    // them "file:/x" is just a path.
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (!has_authority && !special && !rest.starts_with('/')) {
    // An opaque path, as in "mailto:a@b" or "localhost:8080".
    out.path = encoded(rest, EncodeSet::kC0Control);
    return out;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    if (file && drive_letter(authority)) {
      authority = {};  // "file://C:/x": the drive letter begins the path
    } else {
      rest.remove_prefix(end);
    }
    if (file) {
      if (!authority.empty()) {
        auto host = parse_host(authority, true);
        if (!host) return invalid("bad host");
        if (*host != "localhost") out.host = std::move(*host);
      }
    } else {
      std::string_view host_port = authority;
      // The last '@' separates the host, and the first ':' before it separates the password. Extra
      // ones are encoded: "a@b:p:q@h" gives the userinfo "a%40b:p%3Aq".
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        if (host_port.empty()) return invalid("no host");
        size_t split = userinfo.find(':');
        std::string user = encoded(userinfo.substr(0, split), EncodeSet::kUserinfo);
        std::string password = split == std::string_view::npos
                                   ? std::string()
                                   : encoded(userinfo.substr(split + 1), EncodeSet::kUserinfo);
        if (!user.empty() || !password.empty()) {
          out.userinfo = user + (password.empty() ? "" : ":" + password);
        }
      }
      const size_t port_at = port_colon(host_port);
      std::string_view host = host_port.substr(0, port_at);
      if (host.empty()) {
        if (special) return invalid("no host");
        if (!out.userinfo.empty() || port_at != std::string_view::npos) {
          return invalid("no host");
        }
      } else {
        auto parsed = parse_host(host, special);
        if (!parsed) return invalid("bad host");
        out.host = std::move(*parsed);
      }
      out.has_host = true;
      if (port_at != std::string_view::npos) {
        std::string_view port = host_port.substr(port_at + 1);
        uint32_t value = 0;
        for (char c : port) {
          if (!is_digit(c)) return invalid("bad port");
          value = value * 10 + static_cast<uint32_t>(c - '0');
          if (value > 65535) return invalid("bad port");
        }
        if (!port.empty() && default_port(out.scheme) != value) {
          out.port = static_cast<uint16_t>(value);
        }
      }
    }
  }

  // The path: a special URL always has one; others only when something follows the host.
  if (!rest.empty() || special) {
    if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    for (const std::string& segment : path_segments(rest, special, file)) {
      out.path += "/" + segment;
    }
  }
  return out;
}

}  // namespace app
