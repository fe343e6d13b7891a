/*
 * Implements the client side of the service's HTTP API, from URL building to decoded records. A
 * client holds the normalised base URL and the optional token; build_request joins a path to that
 * base and adds the common headers, and the operation then adds its query or body. check_response
 * sends the request, hands back 2xx replies with the body unread and turns other statuses into
 * ApiError. A fault found while building is stored in the request and reported by check_response
 * before anything is sent. The operations mostly chain these steps through small helpers that pass
 * an earlier error straight on.
 */
#include "ovra_api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "http_transport.h"
#include "ovra_api/chunked.h"

namespace ovra_api {

namespace {

// Owns one libcurl URL handle. curl_url() returns null when out of memory, so users test `h`
// before setting parts; the cleanup call accepts null.
struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(h); }
};

// libcurl allocates the returned text, so it is copied and then released with curl_free. A part
// the URL does not have, such as a port that was not written, gives nullopt just like a failure.
std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: passing a negative char to tolower is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// application/x-www-form-urlencoded
std::string form_encode(std::string_view s) {
  // "a b&c" becomes "a+b%26c". Escaping & and = keeps a value from being read as a further
  // parameter.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The body text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Past the end this yields 0, which lies outside every continuation range, so a sequence cut off
  // by the end of the text fails without a separate length check.
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return b(k) >= lo && b(k) <= hi;
  };
  while (i < s.size()) {
    unsigned c = b(i);
    // Length of the valid sequence that starts at i, or 0 for none. Lead bytes 0x80 to 0xC1 and
    // above 0xF4 match no branch and keep the 0.
    size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = cont(i + 1) ? 2 : 0;
    } else if (c == 0xE0) {
      // The narrower range for the second byte rules out overlong forms, here and after 0xF0
      // below.
      n = cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = cont(i + 1) && cont(i + 2) ? 3 : 0;
    } else if (c == 0xED) {
      // Stops at 0x9F because higher second bytes would encode UTF-16 surrogates.
      n = cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    } else if (c == 0xF4) {
      // Stops at 0x8F because higher second bytes would pass U+10FFFF, the last code point.
      n = cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (n == 0) {
      // Only one byte is skipped, so each byte of a broken sequence gets its own replacement: E2
      // 82 41 becomes two U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Header values may hold any byte but control characters (tab allowed).
bool valid_header_value(std::string_view v) {
  // A CR or LF let through here would end the header line and begin another. Bytes from 0x80 up
  // pass.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// "redirect to HOST not followed": the host (and port) that the Location names, resolved against
// the request's URL; the rest of the Location (path, query) may carry anything and is left out.
std::string redirect_text(const std::string& request_url, const std::optional<std::string>& loc) {
  if (!loc || loc->empty()) return "redirect without a Location not followed";
  CurlUrl u;
  std::optional<std::string> host;
  // Setting a URL on a handle that already holds one resolves the new text against the old, so a
  // Location of "/login" yields the host of the request itself.
  if (u.h != nullptr &&
      curl_url_set(u.h, CURLUPART_URL, request_url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_set(u.h, CURLUPART_URL, loc->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    host = get_part(u.h, CURLUPART_HOST);
    auto port = get_part(u.h, CURLUPART_PORT);
    // The port is present only if the URL spells it out; the scheme's default is not filled in.
    if (host && port) *host += ":" + *port;
  }
  if (!host || host->empty()) return "redirect to an unreadable Location not followed";
  return fmt::format("redirect to {} not followed", *host);
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

}  // namespace

// ---- ApiClient ----

ApiResult<ApiClient> ApiClient::create(std::string_view base_url, std::optional<std::string> token,
                                       HttpLimits limits) {
  auto http = detail::HttpClient::create(limits);
  if (!http) return std::unexpected(std::move(http.error()));
  std::string base(base_url);
  // Resolving a relative path replaces whatever follows the base's last slash: "api" against
  // "/cloud" gives "/api", but against "/cloud/" it gives "/cloud/api".
  if (base.empty() || base.back() != '/') base += '/';
  CurlUrl u;
  if (u.h == nullptr) return std::unexpected(ApiError::network("out of memory"));
  // The flag admits schemes that libcurl has no support for, so this step judges the form of the
  // URL and not whether it can be fetched.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(ApiError::other(fmt::format("bad url: {}", curl_url_strerror(rc))));
  }
  // The URL is read back in libcurl's normalised form, so that the plain joining in build_request
  // starts from the same text the parser would use.
  auto parsed = get_part(u.h, CURLUPART_URL);
  if (!parsed) return std::unexpected(ApiError::other("bad url: cannot be read back"));
  ApiClient c;
  c.http_ = std::move(*http);
  auto host = get_part(u.h, CURLUPART_HOST);
  // Decides whether build_request may join by appending text. A "?" or "#" rules that out, since
  // the slash added above would then sit inside the query or fragment. This must run before
  // `parsed` is moved away below.
  c.plain_base_ = host && !host->empty() && parsed->find_first_of("?#") == std::string::npos &&
                  parsed->ends_with('/');
  c.base_url_ = std::move(*parsed);
  c.user_agent_ = std::string(kUserAgent);
  c.token_ = std::move(token);
  return c;
}

WaitClock WaitClock::real() {
  // The steady clock does not jump when the system time is changed, so a deadline computed from it
  // holds.
  return WaitClock{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// ---- Request ----

Request& Request::query(std::string_view key, std::string_view value) {
  if (!query_.empty()) query_ += '&';
  query_ += form_encode(key);
  query_ += '=';
  query_ += form_encode(value);
  return *this;
}

Request& Request::query(std::string_view key, int64_t value) {
  // The temporary text lives until the call is over, and the other overload copies its bytes while
  // encoding.
  return query(key, std::string_view(std::to_string(value)));
}

Request& Request::header(std::string_view name, std::string_view value) {
  // These calls return the request for chaining and cannot report an error, so the first fault is
  // kept in failure_ and check_response refuses the request later. Later faults do not overwrite
  // it.
  if (!failure_ && !valid_header_name(name)) {
    failure_ = "builder error: invalid HTTP header name";
  }
  if (!failure_ && !valid_header_value(value)) {
    // The value itself may be a secret (a token): it is never quoted.
    failure_ = fmt::format("builder error: invalid value for HTTP header `{}`", name);
  }
  // Adds an entry even if the name is already there; nothing is replaced.
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const auto& h) { return equals_nocase(h.first, name); });
}

Request& Request::json_body(const nlohmann::ordered_json& body) {
  // Compact output. Invalid UTF-8 in a string, for instance from a file name, is replaced by
  // U+FFFD; the default handler would throw instead.
  json_body_ = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // A request has one body: the later of json_body and bytes_body wins, so each clears the other's
  // state.
  has_bytes_body_ = false;
  // A Content-Type set earlier by the caller is kept.
  if (!has_header("Content-Type")) header("Content-Type", "application/json");
  return *this;
}

// The caller must keep the bytes alive and unchanged until the request has been sent. upload_chunk
// meets this by sending before it returns.
Request& Request::bytes_body(std::span<const char> bytes, std::string_view content_type) {
  // Borrowed: an upload chunk is up to 64 MiB, and a copy would double the upload's memory.
  bytes_body_ = bytes;
  has_bytes_body_ = true;
  json_body_.reset();
  header("Content-Type", content_type);
  return *this;
}

Request& Request::large_body() {
  large_body_ = true;
  return *this;
}

std::optional<std::string_view> Request::body() const {
  // An empty byte span still counts as a body of length zero, which differs from the nullopt of a
  // request without a body.
  if (has_bytes_body_) return std::string_view(bytes_body_.data(), bytes_body_.size());
  if (json_body_) return std::string_view(*json_body_);
  return std::nullopt;
}

std::string Request::url() const {
  if (query_.empty()) return url_;
  // The path may already carry a query: "items?a=1" with "page=2" becomes "items?a=1&page=2".
  return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + query_;
}

// ---- Response ----

Response::Response(std::unique_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}
// The move operations and the destructor are defaulted here, where detail::Transfer is a complete
// type, because the unique_ptr must be able to delete it.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

uint16_t Response::status() const { return transfer_->status(); }
std::string Response::url() const { return transfer_->url(); }

const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
  return transfer_->headers();
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : transfer_->headers()) {
    // If a header is repeated, the first one wins.
    if (equals_nocase(k, name)) return v;
  }
  return std::nullopt;
}

ApiResult<size_t> Response::read(std::span<char> out) { return transfer_->read(out); }

ApiResult<std::string> Response::read_all() {
  const size_t limit = transfer_->max_reply_bytes();
  std::string body;
  std::array<char, 64 * 1024> buf;
  while (true) {
    auto n = transfer_->read(buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return body;
    // Written as a subtraction so that no sum can overflow; body.size() never exceeds the limit
    // because every append passed this test. With limit 100 and 90 bytes held, 10 more are
    // accepted and 11 are refused.
    if (*n > limit - body.size()) {
      // Dropping the reply then closes the connection: the rest is never read.
      return std::unexpected(
          ApiError::network(fmt::format("reply body larger than the limit of {} bytes", limit)));
    }
    body.append(buf.data(), *n);
  }
}

namespace client {

// Encodes a value as exactly one path segment: "a/b" becomes "a%2Fb", so its slash opens no new
// segment. Unlike form_encode it writes a space as %20 and escapes the dot too.
std::string path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// ASCII only, whatever the locale.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Segments of unreserved characters and well-formed escapes, none of them empty, "." or "..":
// resolving such a path against a plain base only appends it (what the URL parser would give,
// without its two parses and two read-backs per request).
bool is_plain_relative_path(std::string_view path) {
  // Anything refused here is not an error; build_request then takes the slower way through the URL
  // parser.
  if (path.empty()) return false;
  size_t segment_start = 0;
  // Runs one step past the last character so that the final segment is checked like the others.
  // For "a/" that step finds an empty segment and refuses the path.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view segment = path.substr(segment_start, i - segment_start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      segment_start = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i]);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    // Both digits must lie inside the text, so a path ending in "%2" falls through to the refusal.
    if (c == '%' && i + 2 < path.size() && is_ascii_hex(path[i + 1]) && is_ascii_hex(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

void add_common_headers(const ApiClient& client, Request& r) {
  r.header("User-Agent", client.user_agent());
  r.header("Accept", "application/json");
  // header() checks the value, so a token with a line break makes the request fail before sending.
  if (client.token()) r.header("Authorization", "Bearer " + *client.token());
}

}  // namespace

ApiResult<Request> build_request(const ApiClient& client, Method method, std::string_view path) {
  // Leading slashes are dropped because resolving "/x" would discard the base's own path, and
  // "//x" would even be taken as a host name.
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // No host check is needed on this way, since plain_base() is true only for a base with a host.
  if (client.plain_base() && is_plain_relative_path(rest)) {
    Request r;
    r.http_ = client.http();
    r.method_ = method;
    r.url_ = client.base_url() + std::string(rest);
    add_common_headers(client, r);
    return r;
  }
  CurlUrl u;
  if (u.h == nullptr) return std::unexpected(ApiError::network("out of memory"));
  CURLUcode rc =
      curl_url_set(u.h, CURLUPART_URL, client.base_url().c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK && !rest.empty()) {
    // Resolves the path against the base set just before. An empty path skips this and leaves the
    // base URL itself.
    rc = curl_url_set(u.h, CURLUPART_URL, std::string(rest).c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // Passing null removes the part; a fragment has no meaning to the server.
  if (rc == CURLUE_OK) rc = curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  auto url = rc == CURLUE_OK ? get_part(u.h, CURLUPART_URL) : std::nullopt;
  if (!url) {
    return std::unexpected(ApiError::other(fmt::format(
        "bad path {}: {}", path, rc != CURLUE_OK ? curl_url_strerror(rc) : "cannot be read")));
  }
  Request r;
  r.http_ = client.http();
  r.method_ = method;
  r.url_ = std::move(*url);
  auto host = get_part(u.h, CURLUPART_HOST);
  // create() accepts a base without a host, so the fault is noted here and comes out of
  // check_response as a network error.
  if (!host || host->empty()) r.failure_ = "builder error: URL has no host";
  add_common_headers(client, r);
  return r;
}

// Reads only the form in whole seconds: "120" gives 120 and "+5" gives 5. An HTTP date, a negative
// number or leading blanks give nullopt, and check_response then falls back to its default.
std::optional<uint64_t> parse_retry_after(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be used up, so "5s" is refused, as is a number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Follows lock, locked_by, id through nested objects: {"lock":{"locked_by":{"id":7}}} gives 7. A
// missing step, a wrong kind or a number out of range gives 0, so 0 means the owner is unknown.
int64_t lock_owner_id(const nlohmann::json& body) {
  const nlohmann::json* node = &body;
  for (const char* key : {"lock", "locked_by", "id"}) {
    if (!node->is_object()) return 0;
    auto it = node->find(key);
    if (it == node->end()) return 0;
    node = &*it;
  }
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for both
  // kinds; parsed text therefore takes this branch only for negative numbers.
  if (node->is_number_integer() && !node->is_number_unsigned()) return node->get<int64_t>();
  if (node->is_number_unsigned()) {
    auto v = node->get<uint64_t>();
    // A value above the int64_t maximum gives 0, as the cast would otherwise turn it negative.
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v)
                                                                           : 0;
  }
  return 0;
}

// Consumes the request. On success the body is still unread, which lets download_item hand it on
// as a stream while the other operations decode or drop it.
ApiResult<Response> check_response(Request request) {
  if (request.failure()) return std::unexpected(ApiError::network(*request.failure()));
  auto started = detail::Transfer::start(std::move(request));
  if (!started) return std::unexpected(std::move(started.error()));
  Response response = detail::Transfer::into_response(std::move(*started));
  const uint16_t status = response.status();
  if (status >= 200 && status <= 299) return response;
  if (status >= 300 && status <= 399) {
    // Not followed (the token must not travel to another origin), and not a success either: an
    // operation would otherwise read the redirect's body as its answer.
    return std::unexpected(
        ApiError::api(status, redirect_text(response.url(), response.header("Location"))));
  }

  // For these statuses the code alone decides the error, so they return before the body is read. A
  // 410 counts as a cursor that is too old for every operation.
  switch (status) {
    case 401:
      return std::unexpected(ApiError::unauthorized());
    case 404:
      return std::unexpected(ApiError::not_found());
    case 410:
      return std::unexpected(ApiError::cursor_gone());
    case 429: {
      auto header = response.header("Retry-After");
      auto secs = header ? parse_retry_after(*header) : std::nullopt;
      // 60 seconds is used when the header is missing or not a plain number.
      return std::unexpected(ApiError::rate_limited(secs.value_or(60)));
    }
    default:
      break;
  }
  auto raw = response.read_all();
  // If reading the body fails, the status is still reported, with an empty text, and the read
  // error is dropped.
  std::string body = raw ? lossy_utf8(*raw) : std::string();
  // With exceptions off, text that is not JSON gives a discarded value. It is replaced by an empty
  // object, so the lookups below find nothing and the raw text remains the message.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) j = nlohmann::json::object();
  std::string message = body;
  if (j.is_object()) {
    auto it = j.find("message");
    // A 422 with {"message":"Name taken"} thus reads "api error: 422 Name taken"; without a string
    // there, the whole body is shown.
    if (it != j.end() && it->is_string()) message = it->get<std::string>();
  }
  if (status == 423) return std::unexpected(ApiError::locked(lock_owner_id(j)));
  // A lock can also be reported as 409 with "error" set to "locked". Any other 409 stays an
  // ordinary API error.
  if (status == 409 && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && it->get<std::string>() == "locked") {
      return std::unexpected(ApiError::locked(lock_owner_id(j)));
    }
  }
  return std::unexpected(ApiError::api(status, std::move(message)));
}

namespace {

// "api/v2/files/items/" + encoded id + suffix; an empty id would address the collection.
ApiResult<std::string> id_path(std::string_view prefix, std::string_view id,
                               std::string_view suffix = {}) {
  if (id.empty()) {
    return std::unexpected(ApiError::other(fmt::format("bad path {}: empty identifier", prefix)));
  }
  // Only the id is encoded; prefix and suffix go in as written, so their slashes keep separating
  // segments.
  return fmt::format("{}{}{}", prefix, path_segment(id), suffix);
}

ApiResult<Request> id_request(const ApiClient& c, Method m, std::string_view prefix,
                              std::string_view id, std::string_view suffix = {}) {
  auto path = id_path(prefix, id, suffix);
  if (!path) return std::unexpected(std::move(path.error()));
  return build_request(c, m, *path);
}

template <class T>
ApiResult<T> fetch(ApiResult<Request> request) {
  // Taking an ApiResult lets an operation nest the build step directly in the call; if building
  // failed, that error is returned and nothing is sent.
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = check_response(std::move(*request));
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json<T>(*response);
}

template <class T>
ApiResult<T> fetch_data(ApiResult<Request> request) {
  if (!request) return std::unexpected(std::move(request.error()));
  return send_for_data<T>(std::move(*request));
}

template <class T>
ApiResult<std::vector<T>> fetch_list(ApiResult<Request> request) {
  // Decodes the {"data": [...]} envelope and hands out just the list.
  auto envelope = fetch<ListResponse<T>>(std::move(request));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->data);
}

// For operations where a 2xx status is the whole answer; the reply's body is dropped unread.
ApiResult<void> send_only(ApiResult<Request> request) {
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = check_response(std::move(*request));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

ApiResult<Request> with_json(ApiResult<Request> request, const nlohmann::ordered_json& body) {
  // A failed build passes through untouched, so the error reaches the sending helper.
  if (request) request->json_body(body);
  return request;
}

}  // namespace

ApiResult<std::vector<FolderTreeNode>> list_folder_tree(const ApiClient& client) {
  auto request = build_request(client, Method::kGet, "api/v2/files/folders");
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = check_response(std::move(*request));
  if (!response) return std::unexpected(std::move(response.error()));
  // Spelled out instead of using fetch_list because the tree needs its own depth limit. Each
  // folder level costs two JSON levels, an object and its children array, so 2,000 folder levels
  // take about 4,000 of the 4,200.
  auto envelope = read_json<ListResponse<FolderTreeNode>>(*response, kFolderTreeMaxDepth);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->data);
}

ApiResult<Paginated<Item>> list_folder_items(const ApiClient& client, std::string_view folder_ulid,
                                             int64_t page, int64_t limit) {
  auto request = id_request(client, Method::kGet, "api/v2/files/folders/", folder_ulid, "/items");
  if (request) request->query("page", page).query("limit", limit);
  // Gets one page only. The whole envelope is returned because the caller needs `meta` for
  // has_next_page to decide about the next one.
  return fetch<Paginated<Item>>(std::move(request));
}

ApiResult<Item> get_item(const ApiClient& client, std::string_view item_ulid) {
  return fetch_data<Item>(id_request(client, Method::kGet, "api/v2/files/items/", item_ulid));
}

ApiResult<Response> download_item(const ApiClient& client, std::string_view item_ulid,
                                  uint64_t offset) {
  auto request = id_request(client, Method::kGet, "api/v2/files/items/", item_ulid, "/download");
  if (!request) return std::unexpected(std::move(request.error()));
  request->query("stream", "1");
  request->large_body();
  // An offset of 1000 sends "bytes=1000-", from there to the end. HTTP lets a server ignore the
  // range and answer 200 with the full content instead of 206, and both pass check_response, so a
  // resuming caller must look at status() before appending.
  if (offset > 0) request->header("Range", fmt::format("bytes={}-", offset));
  return check_response(std::move(*request));
}

ApiResult<Item> update_item(const ApiClient& client, std::string_view item_ulid,
                            std::string_view name, std::optional<std::string_view> folder_ulid) {
  nlohmann::ordered_json body = {{"name", name}};
  // Without a folder the key is left out altogether and never sent as null; rename_folder treats
  // parent_ulid the same way.
  if (folder_ulid) body["folder_ulid"] = *folder_ulid;
  return fetch_data<Item>(
      with_json(id_request(client, Method::kPatch, "api/v2/files/items/", item_ulid), body));
}

ApiResult<Folder> rename_folder(const ApiClient& client, std::string_view folder_ulid,
                                std::string_view name,
                                std::optional<std::string_view> parent_ulid) {
  nlohmann::ordered_json body = {{"name", name}};
  if (parent_ulid) body["parent_ulid"] = *parent_ulid;
  return fetch_data<Folder>(
      with_json(id_request(client, Method::kPatch, "api/v2/files/folders/", folder_ulid), body));
}

ApiResult<void> delete_item(const ApiClient& client, std::string_view item_ulid) {
  return send_only(id_request(client, Method::kDelete, "api/v2/files/items/", item_ulid));
}

ApiResult<std::vector<Item>> batch_items(const ApiClient& client,
                                         const std::vector<std::string>& ulids) {
  // The inner pair with a string first makes this an object. The array exists from the start, so
  // an empty input sends {"ids": []}.
  nlohmann::ordered_json body = {{"ids", nlohmann::ordered_json::array()}};
  for (const auto& u : ulids) body["ids"].push_back(u);
  return fetch_list<Item>(
      with_json(build_request(client, Method::kPost, "api/v2/files/items/batch"), body));
}

ApiResult<std::vector<ItemVersion>> list_versions(const ApiClient& client,
                                                  std::string_view item_ulid) {
  return fetch_list<ItemVersion>(
      id_request(client, Method::kGet, "api/v2/files/items/", item_ulid, "/versions"));
}

ApiResult<Lock> lock_item(const ApiClient& client, std::string_view item_ulid,
                          std::optional<uint32_t> ttl_seconds) {
  // Made an object explicitly: a default-constructed value is null, and without a TTL the body
  // must still be {}.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (ttl_seconds) body["ttl_seconds"] = *ttl_seconds;
  return fetch_data<Lock>(with_json(
      id_request(client, Method::kPost, "api/v2/files/items/", item_ulid, "/lock"), body));
}

ApiResult<void> unlock_item(const ApiClient& client, std::string_view item_ulid) {
  return send_only(id_request(client, Method::kDelete, "api/v2/files/items/", item_ulid, "/lock"));
}

ApiResult<Cursor> get_cursor(const ApiClient& client) {
  return fetch_data<Cursor>(build_request(client, Method::kGet, "api/v2/sync/cursor"));
}

ApiResult<ChangesResponse> get_changes(const ApiClient& client, int64_t since) {
  auto request = build_request(client, Method::kGet, "api/v2/sync/changes");
  if (request) request->query("since", since);
  // The reply is the record itself, with no data envelope around it, hence fetch and not
  // fetch_data.
  return fetch<ChangesResponse>(std::move(request));
}

// The token in the reply is only returned. `client` is const and keeps the token it was created
// with, so later calls under the new token need another client.
ApiResult<DevicePairResponse> pair_device(const ApiClient& client, std::string_view code,
                                          std::string_view device_os,
                                          std::string_view device_hostname,
                                          std::string_view app_version) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  body["device_os"] = device_os;
  body["device_hostname"] = device_hostname;
  body["app_version"] = app_version;
  return fetch_data<DevicePairResponse>(
      with_json(build_request(client, Method::kPost, "api/v2/devices/pair"), body));
}

ApiResult<WebLoginResponse> web_login(const ApiClient& client,
                                      std::optional<std::string_view> redirect) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Unlike the optional keys of other requests, this one is always sent, as null when there is no
  // redirect.
  body["redirect"] = redirect ? nlohmann::ordered_json(*redirect) : nlohmann::ordered_json();
  return fetch_data<WebLoginResponse>(
      with_json(build_request(client, Method::kPost, "api/v2/devices/web-login"), body));
}

ApiResult<SubscriptionsReplaced> replace_subscriptions(
    const ApiClient& client, const std::vector<Subscription>& subscriptions) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // An empty list is sent as {"subscriptions": []}.
  for (const auto& s : subscriptions) list.push_back(to_json(s));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["subscriptions"] = std::move(list);
  return fetch<SubscriptionsReplaced>(
      with_json(build_request(client, Method::kPut, "api/v2/sync/subscriptions"), body));
}

ApiResult<UploadState> create_upload(const ApiClient& client, const CreateUploadRequest& request) {
  return fetch_data<UploadState>(
      with_json(build_request(client, Method::kPost, "api/v2/files/uploads"), to_json(request)));
}

ApiResult<void> upload_chunk(const ApiClient& client, std::string_view upload_id, int64_t index,
                             std::span<const char> bytes) {
  auto request = id_request(client, Method::kPut, "api/v2/files/uploads/", upload_id,
                            fmt::format("/chunks/{}", index));
  if (!request) return std::unexpected(std::move(request.error()));
  // The digest covers exactly the bytes of this chunk, not the whole file.
  request->header("Content-SHA256", chunked::sha256_hex(bytes));
  request->bytes_body(bytes, "application/octet-stream");
  return send_only(std::move(request));
}

// The returned state may still be one of unfinished work; wait_for_merge takes it from there.
ApiResult<UploadState> complete_upload(const ApiClient& client, std::string_view upload_id) {
  return fetch_data<UploadState>(
      id_request(client, Method::kPost, "api/v2/files/uploads/", upload_id, "/complete"));
}

ApiResult<UploadState> get_upload(const ApiClient& client, std::string_view upload_id) {
  return fetch_data<UploadState>(
      id_request(client, Method::kGet, "api/v2/files/uploads/", upload_id));
}

ApiResult<void> cancel_upload(const ApiClient& client, std::string_view upload_id) {
  return send_only(id_request(client, Method::kDelete, "api/v2/files/uploads/", upload_id));
}

ApiResult<UploadState> wait_for_merge(const ApiClient& client, UploadState state,
                                      std::chrono::milliseconds limit, const WaitClock& clock) {
  // Fixed once on entry, so time spent in the polling requests counts against the limit too.
  const auto deadline = clock.now() + limit;
  while (true) {
    // Tested before the deadline, so a finished state is returned without any request even when
    // the limit is zero. "failed" also comes back as a value, and the caller must check the
    // status.
    if (state.status == "completed" || state.status == "failed") return state;
    // With a limit of 3 s and instant replies, the loop polls after 1, 2 and 3 s and then gives
    // up. The deadline is not checked during a sleep or a request, so the wait can run past it.
    if (clock.now() >= deadline) {
      return std::unexpected(ApiError::other("upload merge timed out in status " + state.status));
    }
    clock.sleep(std::chrono::seconds(1));
    auto next = get_upload(client, state.upload_id);
    // One failed poll ends the wait with that error; it is not retried.
    if (!next) return std::unexpected(std::move(next.error()));
    // The whole state is replaced, so the next poll uses the upload_id of the latest reply.
    state = std::move(*next);
  }
}

}  // namespace client
}  // namespace ovra_api
