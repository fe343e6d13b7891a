/*
 * Runs the HTTP client against servers on the loopback interface and checks both directions: what
 * it sends, and which value or `ApiError` a reply becomes. `StubServer` records requests, so a
 * test sets handlers, makes a client, calls an operation and looks at `stub.last()`; `RawServer`
 * sends exact bytes where the shape of the reply on the wire matters. Proxy variables are
 * process-wide and steer the client, so tests clear them before making one. Handlers run on the
 * server's threads, so counters they share with a test are atomic, and a handler that blocks must
 * be released before the test can return.
 */
#include "ovra_api/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_core/threads.h"
#include "stub_server.h"

namespace ovra_api {
namespace {

using testing::clear_proxy_env;
using testing::StubServer;

class ClientTest : public ::testing::Test {
 protected:
  // Without this, a proxy variable from the developer's shell would send the loopback requests to
  // that proxy instead of the stub.
  void SetUp() override { clear_proxy_env(); }

  // `EXPECT_TRUE` is used because an `ASSERT` cannot return from a function with a result. The two
  // kinds of no token differ: `nullopt` sends no Authorization header, an empty string still sends
  // one.
  ApiClient make(std::optional<std::string> token = "tok", HttpLimits limits = {}) {
    auto c = ApiClient::create(stub.base(), std::move(token), limits);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  StubServer stub;
};

std::string url_of(const ApiClient& c, std::string_view path) {
  // A failure comes back as text too, so one table can hold both the URLs and the errors it
  // expects.
  auto r = client::build_request(c, Method::kGet, path);
  return r ? r->url() : "error: " + r.error().message();
}

// A base with or without its final slash is the same base, and leading slashes of a path are
// dropped: `/api/v2/x` is added below the base's own `/api/`, giving `/api/api/v2/x`, where plain
// URL resolution would go back to the host's root.
TEST(ClientConstruction, BaseUrlAndPaths) {
  clear_proxy_env();
  auto with = ApiClient::create("https://h.example/api/", std::nullopt);
  auto without = ApiClient::create("https://h.example/api", std::nullopt);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->base_url(), "https://h.example/api/");
  EXPECT_EQ(without->base_url(), "https://h.example/api/");
  EXPECT_EQ(with->user_agent(), "zelto-connect-desktop/0.3.0");
  for (const char* p : {"api/v2/x", "/api/v2/x", "///api/v2/x"}) {
    EXPECT_EQ(url_of(*with, p), "https://h.example/api/api/v2/x") << p;
    EXPECT_EQ(url_of(*without, p), "https://h.example/api/api/v2/x") << p;
  }
  // The two failures surface at different calls: an unusable base at `create`, a control character
  // in a path at `build_request`. In the second literal the escape ends before `z`, which is not a
  // hex digit.
  auto empty = ApiClient::create("", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ApiError::Kind::kOther);
  EXPECT_TRUE(empty.error().message().starts_with("bad url: ")) << empty.error().message();
  auto bad = client::build_request(*with, Method::kGet, "/a\x01z");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad path /a\x01z: ")) << bad.error().message();
  // A blank is not fatal: it is sent percent-encoded.
  EXPECT_EQ(url_of(*with, "a b"), "https://h.example/api/a%20b");
}

// What a path resolves to against the base, plain or not: the resolution a URL parser gives.
TEST(ClientConstruction, PathsResolveAgainstTheBaseAsAUrlParserResolvesThem) {
  clear_proxy_env();
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  // Dot segments are folded (`a/../b` gives `b`, `..` climbs out of `/api/`), while percent
  // escapes stay as written, even broken ones like `%zz`. `a:b` fails because the part before the
  // colon reads as a scheme. A fragment is not sent, a base's query gives way to the path, and
  // host case, an explicit port 443 and user data are kept.
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "api/v2/files/folders/01HZX9/items",
       "http://127.0.0.1:8080/api/v2/files/folders/01HZX9/items"},
      {"https://h.example/api/", "a%2F%2E%2E%2Fb%3Fx%23y/items",
       "https://h.example/api/a%2F%2E%2E%2Fb%3Fx%23y/items"},
      {"https://h.example/api/", "a-b_c~d.e/f", "https://h.example/api/a-b_c~d.e/f"},
      {"https://h.example/api/", "a/./b", "https://h.example/api/a/b"},
      {"https://h.example/api/", "a/../b", "https://h.example/api/b"},
      {"https://h.example/api/", "..", "https://h.example/"},
      {"https://h.example/api/", "a/..", "https://h.example/api/"},
      {"https://h.example/api/", ".a/b.", "https://h.example/api/.a/b."},
      {"https://h.example/api/", "a//b", "https://h.example/api/a//b"},
      {"https://h.example/api/", "%zz/%4", "https://h.example/api/%zz/%4"},
      {"https://h.example/api/", "%c3%A9", "https://h.example/api/%c3%A9"},
      {"https://h.example/api/", "a:b",
       "error: bad path a:b: Unsupported number of slashes following scheme"},
      {"https://h.example/api/", "a?b=1#c", "https://h.example/api/a?b=1"},
      {"https://h.example/api/", "A\\b", "https://h.example/api/A\\b"},
      {"https://h.example/api/", "", "https://h.example/api/"},
      {"https://h.example/x?q=1", "y", "https://h.example/y"},
      {"https://h.example/x#f", "y", "https://h.example/x"},
      {"https://H.Example:443/", "y", "https://H.Example:443/y"},
      {"https://user:pw@h.example/", "y", "https://user:pw@h.example/y"},
  };
  for (const Case& c : cases) {
    auto client = ApiClient::create(c.base, std::nullopt);
    ASSERT_TRUE(client) << c.base;
    EXPECT_EQ(url_of(*client, c.path), c.url) << c.base << " + " << c.path;
  }
}

TEST(ClientConstruction, PathSegmentsCannotChangeTheResource) {
  // Letters and digits pass; slash, dot, question mark and hash are encoded, so an id taken from
  // elsewhere stays one segment. Text goes byte by byte: the two UTF-8 bytes C3 A9 become
  // `%C3%A9`, and a percent sign becomes `%25`, so an id that already looks encoded is not read as
  // an escape.
  EXPECT_EQ(client::path_segment("01HZX9ABCDEF"), "01HZX9ABCDEF");
  EXPECT_EQ(client::path_segment("a/../b?x#y"), "a%2F%2E%2E%2Fb%3Fx%23y");
  EXPECT_EQ(client::path_segment(".."), "%2E%2E");
  EXPECT_EQ(client::path_segment("\xc3\xa9 %"), "%C3%A9%20%25");
}

TEST_F(ClientTest, EveryRequestCarriesOneUserAgentAndAccept) {
  stub.on().Get("/api/v2/sync/cursor", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"cursor":5}})", "application/json");
  });
  auto cursor = client::get_cursor(make("tok"));
  ASSERT_TRUE(cursor) << cursor.error().message();
  EXPECT_EQ(cursor->cursor, 5);
  auto r = stub.last();
  // The count matters as well as the value: libcurl adds an Accept header of its own by default,
  // and a look at one value would not show a second copy.
  EXPECT_EQ(r.header_count("User-Agent"), 1u);
  EXPECT_EQ(r.header("User-Agent"), "zelto-connect-desktop/0.3.0");
  EXPECT_EQ(r.header_count("Accept"), 1u);
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");

  ASSERT_TRUE(client::get_cursor(make(std::nullopt)));
  EXPECT_EQ(stub.last().header_count("Authorization"), 0u);
  // An empty token is still a token, so the header is sent. `rfind` with position 0 looks only at
  // the start of the string; the blank after `Bearer` is left out of the check because it ends the
  // header value and may be trimmed.
  ASSERT_TRUE(client::get_cursor(make("")));
  EXPECT_EQ(stub.last().header_count("Authorization"), 1u);
  EXPECT_EQ(stub.last().header("Authorization").rfind("Bearer", 0), 0u);
}

TEST_F(ClientTest, StatusMapping) {
  stub.on().Get("/status", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("code"));
    if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
    res.set_content(req.get_param_value("body"), "application/json");
  });
  struct Case {
    int code;
    const char* body;
    const char* retry;  // nullptr: no header
    const char* want;   // debug form, or "ok"
  };
  // A message is taken from the JSON body if it is a string; otherwise the body itself is the
  // message, as for HTML or for `{"message":5}`. 401, 404 and 410 go by status: 410 is
  // `CursorGone` even with `locked` in its body. 423 is a lock by status alone, 409 only when
  // `error` is exactly `locked`, so `Locked` stays an ordinary api error. An owner id that is not
  // a number gives 0, and a 429 without a usable Retry-After waits 60 seconds, while 0 is kept as
  // 0.
  const Case cases[] = {
      {200, "", nullptr, "ok"},
      {204, "", nullptr, "ok"},
      {299, "", nullptr, "ok"},
      // Redirects are never followed, and never taken for the answer either.
      {300, "", nullptr,
       R"(Api { status: 300, message: "redirect without a Location not followed" })"},
      {304, "", nullptr,
       R"(Api { status: 304, message: "redirect without a Location not followed" })"},
      {399, "", nullptr,
       R"(Api { status: 399, message: "redirect without a Location not followed" })"},
      {400, "", nullptr, R"(Api { status: 400, message: "" })"},
      {500, R"({"message":"boom"})", nullptr, R"(Api { status: 500, message: "boom" })"},
      {502, "<html>bad gateway</html>", nullptr,
       R"(Api { status: 502, message: "<html>bad gateway</html>" })"},
      {500, R"({"message":5})", nullptr, R"(Api { status: 500, message: "{\"message\":5}" })"},
      {401, R"({"message":"x"})", nullptr, "Unauthorized"},
      {404, "", nullptr, "NotFound"},
      {410, R"({"error":"locked"})", nullptr, "CursorGone"},
      {423, R"({"lock":{"locked_by":{"id":42}}})", nullptr, "Locked { locked_by_user_id: 42 }"},
      {423, R"({"lock":{"locked_by":{"id":"42"}}})", nullptr, "Locked { locked_by_user_id: 0 }"},
      {423, "not json", nullptr, "Locked { locked_by_user_id: 0 }"},
      {409, R"({"error":"locked"})", nullptr, "Locked { locked_by_user_id: 0 }"},
      {409, R"({"error":"locked","lock":{"locked_by":{"id":7}}})", nullptr,
       "Locked { locked_by_user_id: 7 }"},
      {409, R"({"error":"Locked","message":"m"})", nullptr, R"(Api { status: 409, message: "m" })"},
      {409, R"({"error":"conflict"})", nullptr,
       R"(Api { status: 409, message: "{\"error\":\"conflict\"}" })"},
      {429, "", "120", "RateLimited { retry_after_seconds: 120 }"},
      {429, "", "+120", "RateLimited { retry_after_seconds: 120 }"},
      {429, "", "0", "RateLimited { retry_after_seconds: 0 }"},
      {429, "", "-5", "RateLimited { retry_after_seconds: 60 }"},
      {429, "", "1.5", "RateLimited { retry_after_seconds: 60 }"},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", "RateLimited { retry_after_seconds: 60 }"},
      {429, "", "99999999999999999999", "RateLimited { retry_after_seconds: 60 }"},
      {429, "", nullptr, "RateLimited { retry_after_seconds: 60 }"},
  };
  ApiClient c = make();
  for (const auto& tc : cases) {
    auto req = client::build_request(c, Method::kGet, "status");
    ASSERT_TRUE(req);
    req->query("code", tc.code).query("body", tc.body);
    if (tc.retry) req->query("retry", tc.retry);
    auto res = client::check_response(std::move(*req));
    std::string got = res ? "ok" : res.error().debug();
    EXPECT_EQ(got, tc.want) << tc.code << " " << tc.body;
    if (res) {
      EXPECT_EQ(res->status(), tc.code);
    }
  }
}

TEST(ApiErrorText, Messages) {
  EXPECT_EQ(ApiError::api(500, "boom").message(), "api error: 500 boom");
  EXPECT_EQ(ApiError::api(400, "").message(), "api error: 400 ");
  EXPECT_EQ(ApiError::locked(7).message(), "item is locked by user 7");
  EXPECT_EQ(ApiError::cursor_gone().message(), "cursor too old, full resync required");
  EXPECT_EQ(ApiError::rate_limited(30).message(), "rate limited, retry after 30s");
  EXPECT_EQ(ApiError::unauthorized().message(), "unauthorized");
  EXPECT_EQ(ApiError::not_found().message(), "not found");
  EXPECT_EQ(ApiError::sha_mismatch().message(), "sha mismatch");
  EXPECT_EQ(ApiError::network("down").message(), "network: down");
  EXPECT_EQ(ApiError::json("missing field `data` at line 1 column 2").message(),
            "json: missing field `data` at line 1 column 2");
  EXPECT_EQ(ApiError::other("bad url: x").message(), "bad url: x");
  EXPECT_EQ(ApiError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "io: No such file or directory");

  // Inside an engine error the typed cause is still found.
  ovra_core::Error e = to_error(ApiError::rate_limited(9));
  // `context` puts words in front of the message but keeps the cause, so code far up the stack can
  // still ask for the `ApiError` and its 9 seconds.
  e.context("change poll");
  ASSERT_NE(e.find<ApiError>(), nullptr);
  EXPECT_EQ(e.find<ApiError>()->retry_after_seconds(), 9u);
  EXPECT_EQ(e.full_message(), "change poll: rate limited, retry after 9s");
}

TEST(RetryAfter, Forms) {
  EXPECT_EQ(client::parse_retry_after("120"), 120u);
  EXPECT_EQ(client::parse_retry_after("+120"), 120u);
  // Digits with at most one plus sign in front are accepted, with nothing around them. The byte
  // 0x80 is negative where `char` is signed and must not pass as a digit. The last two rows are
  // the largest uint64 and one more: the first is accepted, the second is refused rather than
  // wrapped to 0.
  EXPECT_EQ(client::parse_retry_after(" 120"), std::nullopt);
  EXPECT_EQ(client::parse_retry_after("12 0"), std::nullopt);
  EXPECT_EQ(client::parse_retry_after("+"), std::nullopt);
  EXPECT_EQ(client::parse_retry_after("1\x80"), std::nullopt);
  EXPECT_EQ(client::parse_retry_after("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(client::parse_retry_after("18446744073709551616"), std::nullopt);
}

TEST(LockOwner, Pointer) {
  using nlohmann::json;
  EXPECT_EQ(client::lock_owner_id(json::parse(R"({"lock":{"locked_by":{"id":42}}})")), 42);
  EXPECT_EQ(client::lock_owner_id(json::parse(R"({"lock":{"locked_by":{"id":-3}}})")), -3);
  // Only a whole number that fits int64 counts as an owner. 4.0 is a float to the JSON library,
  // and 9223372036854775808 is one above the int64 maximum, so it is held as unsigned; both give
  // 0. The array cases check that a path through the wrong type ends in 0 and does not throw.
  EXPECT_EQ(client::lock_owner_id(json::parse(R"({"lock":{"locked_by":{"id":4.0}}})")), 0);
  EXPECT_EQ(
      client::lock_owner_id(json::parse(R"({"lock":{"locked_by":{"id":9223372036854775808}}})")),
      0);
  EXPECT_EQ(client::lock_owner_id(json::parse(R"({"lock":[1]})")), 0);
  EXPECT_EQ(client::lock_owner_id(json::parse(R"([])")), 0);
}

TEST_F(ClientTest, TokenWithLineBreakIsNeverSent) {
  stub.on().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // Sent as it stands, the line break would end the Authorization header and start a second one.
  // The request fails as a network error before the stub sees anything, and the token must not
  // show up in the message, which may end in logs.
  auto c = make("abc\r\nX-Injected: 1");
  auto item = client::get_item(c, "01A");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind(), ApiError::Kind::kNetwork);
  EXPECT_EQ(item.error().message().find("abc"), std::string::npos);
  EXPECT_EQ(stub.count(), 0u);
}

TEST(ClientConstruction, UrlWithoutHostFailsBeforeSending) {
  clear_proxy_env();
  // `create` accepts this base because it parses as a URL; the fault appears when a request is
  // made and there is no HTTP host to talk to.
  auto c = ApiClient::create("file:///tmp/", "t");
  ASSERT_TRUE(c) << c.error().message();
  auto r = client::get_cursor(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::kNetwork);
}

TEST_F(ClientTest, RedirectIsNotFollowedAndSaysWhereItLed) {
  stub.on().Get(R"(/api/v2/files/items/([^/]+)/download)",
                [](const httplib::Request& req, httplib::Response& res) {
                  // The id in the path picks the kind of redirect; `matches[1]` is the first group
                  // of the route's pattern. The last branch sends a redirect status with no
                  // Location.
                  const std::string id = req.matches[1];
                  if (id == "relative") {
                    res.set_redirect("/elsewhere", 302);
                  } else if (id == "other") {
                    res.set_redirect("https://evil.example/steal?secret=abc", 307);
                  } else if (id == "port") {
                    res.set_redirect("http://127.0.0.1:1/x", 301);
                  } else {
                    res.status = 303;
                  }
                  res.set_content("moved", "text/plain");
                });
  struct Case {
    const char* id;
    std::string want;
  };
  // The message names only host and port. For the relative Location that is the stub itself, and
  // for the second row the path and the query with its secret stay out of the text. A port appears
  // when the Location has one.
  const Case cases[] = {
      {"relative",
       "api error: 302 redirect to 127.0.0.1:" + std::to_string(stub.port()) + " not followed"},
      {"other", "api error: 307 redirect to evil.example not followed"},
      {"port", "api error: 301 redirect to 127.0.0.1:1 not followed"},
      {"none", "api error: 303 redirect without a Location not followed"},
  };
  auto c = make();
  for (const auto& tc : cases) {
    auto res = client::download_item(c, tc.id, 0);
    ASSERT_FALSE(res) << tc.id;
    EXPECT_EQ(res.error().message(), tc.want) << tc.id;
  }
  // The operations that decode a reply say the same instead of failing to decode it.
  stub.on().Get("/api/v2/sync/cursor", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://evil.example/cursor", 302);
  });
  auto cursor = client::get_cursor(c);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().message(), "api error: 302 redirect to evil.example not followed");
  for (const auto& r : stub.requests()) {
    EXPECT_NE(r.path, "/elsewhere");
    EXPECT_NE(r.path, "/x");
  }
}

TEST_F(ClientTest, ReplyReadWholeStopsAtTheLimit) {
  // An endless body: the provider keeps writing until the client hangs up (or a cap far beyond
  // the limit is reached, so a client that reads everything still ends).
  constexpr size_t kLimit = 256 * 1024;
  // The limit is 262144 bytes and the cap 4 MiB, sixteen times as much: a client that stops in
  // time never gets near the cap, and one that does not still finishes, with a failed check.
  constexpr size_t kCap = 16 * kLimit;
  std::atomic<size_t> sent{0};
  auto endless = [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The first call writes the opening of a JSON string, 9 bytes; each later one adds 16 KiB of
      // it. A failed write means the client has hung up, and returning false ends the transfer.
      // Past the cap the string and object are closed, so the body is valid JSON and only its size
      // can be the complaint.
      if (sent == 0) {
        sink.write(R"({"data":")", 9);
        sent += 9;
        return true;
      }
      if (sent >= kCap) {
        sink.write(R"("})", 2);
        sink.done();
        return true;
      }
      const std::string piece(16 * 1024, 'a');
      if (!sink.write(piece.data(), piece.size())) return false;
      sent += piece.size();
      return true;
    });
  };
  stub.on().Get("/api/v2/sync/cursor", endless);
  stub.on().Get("/status", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 500;
    endless(req, res);
  });
  HttpLimits limits;
  limits.max_reply_bytes = kLimit;
  auto c = make("t", limits);

  auto cursor = client::get_cursor(c);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().message(),
            fmt::format("network: reply body larger than the limit of {} bytes", kLimit));

  // An error reply's body is bounded too: past the limit its message is left empty.
  sent = 0;
  auto req = client::build_request(c, Method::kGet, "status");
  ASSERT_TRUE(req);
  auto failed = client::check_response(std::move(*req));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), R"(Api { status: 500, message: "" })");

  // A reply at the limit itself is read.
  stub.on().Get("/api/v2/sync/changes", [&](const httplib::Request&, httplib::Response& res) {
    std::string body = R"({"data":[],"next_cursor":1,"has_more":false})";
    // Padding with blanks brings the body to exactly 262144 bytes and keeps it valid, since
    // whitespace may follow a JSON value. The limit is therefore inclusive.
    body.resize(kLimit, ' ');
    res.set_content(body, "application/json");
  });
  auto changes = client::get_changes(c, 0);
  ASSERT_TRUE(changes) << changes.error().message();
}

// Letters that tell their position: a step of 7 runs through all 26 letters, and `i / 251` shifts
// the run by one every 251 bytes. Index 0, 1, 2 give a, h, o; index 251 gives q where the plain
// run would give p. Pieces that are lost, doubled or moved therefore show up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(ClientTest, RangedDownloadReadInPieces) {
  const std::string content = pattern(5 * 1024 * 1024 + 123);
  stub.on().Get(R"(/api/v2/files/items/([^/]+)/download)",
                [&](const httplib::Request&, httplib::Response& res) {
                  // The server library answers a Range request with 206 and the slice.
                  res.set_content(content, "application/octet-stream");
                });
  ApiClient c = make();

  auto whole = client::download_item(c, "01A", 0);
  ASSERT_TRUE(whole);
  // Offset 0 means no Range header at all; the later call with 1048576 sends `bytes=1048576-`,
  // open at the end, and gets 206.
  EXPECT_EQ(stub.last().header_count("Range"), 0u);
  EXPECT_EQ(stub.last().target, "/api/v2/files/items/01A/download?stream=1");
  std::string got;
  // An odd buffer size keeps reads out of step with the blocks that arrive. A read of 0 bytes is
  // the end of the body, not a pause.
  std::array<char, 4093> buf;
  while (true) {
    auto n = whole->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);

  auto ranged = client::download_item(c, "01A", 1048576);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status(), 206);
  EXPECT_EQ(stub.last().header("Range"), "bytes=1048576-");
  std::array<char, 10> small;
  auto n = ranged->read(small);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(small.data(), *n), content.substr(1048576, *n));
  // Dropping the reply early ends the transfer; the client stays usable.
  ranged = std::unexpected(ApiError::other("dropped"));
  auto again = client::download_item(c, "01A", content.size() - 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_all().value(), content.substr(content.size() - 3));
}

// Reads of every size against what the connection delivers: a read larger than a delivery, one
// smaller (the rest waits for the next read), one byte; the bytes come out whole and in order.
TEST_F(ClientTest, ReadsOfMixedSizesGiveTheBodyWholeAndInOrder) {
  const std::string content = pattern(9 * 1024 * 1024 + 77);
  stub.on().Get(R"(/api/v2/files/items/([^/]+)/download)",
                [&](const httplib::Request&, httplib::Response& res) {
                  res.set_content(content, "application/octet-stream");
                });
  // The client made here is a temporary and is gone after this statement; the reply has to go on
  // reading without it.
  auto res = client::download_item(make(), "01A", 0);
  ASSERT_TRUE(res);
  const size_t sizes[] = {1, 300'000, 17, 1 << 20, 4096, 3 << 20};
  std::vector<char> buf(3 << 20);
  std::string got;
  for (size_t i = 0;; ++i) {
    auto n = res->read(std::span<char>(buf.data(), sizes[i % std::size(sizes)]));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

TEST_F(ClientTest, BodyStillReadingWhenTheTotalLimitEndsFailsWithNetwork) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  stub.on().Get(R"(/api/v2/files/items/([^/]+)/download)",
                [&](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider("application/octet-stream",
                                           [&](size_t offset, httplib::DataSink& sink) {
                                             // The head and four bytes go out at once, so
                                             // `download_item` succeeds; then the handler holds
                                             // the connection until released, and the 300 ms limit
                                             // has to run out while the body is being read.
                                             if (offset == 0) {
                                               sink.write("head", 4);
                                               return true;
                                             }
                                             std::unique_lock lock(mu);
                                             cv.wait(lock, [&] { return release; });
                                             sink.done();
                                             return true;
                                           });
                });
  auto c = make("t", HttpLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  auto res = client::download_item(c, "01A", 0);
  ASSERT_TRUE(res) << res.error().message();
  auto body = res->read_all();
  {
    // The handler is released before the result is checked: a failed `ASSERT` returns at once, and
    // the handler would be left waiting on locals that are gone.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ApiError::Kind::kNetwork);
}

TEST(ClientRequest, BytesAreSentFromTheCallersBufferAndJsonSurvivesAMove) {
  clear_proxy_env();
  auto c = ApiClient::create("http://127.0.0.1:9/", std::nullopt);
  ASSERT_TRUE(c);
  const std::string bytes = pattern(1024 * 1024);
  auto put = client::build_request(*c, Method::kPut, "chunk");
  ASSERT_TRUE(put);
  put->bytes_body(std::span<const char>(bytes.data(), bytes.size()), "application/octet-stream");
  Request moved_put = std::move(*put);
  ASSERT_TRUE(moved_put.body());
  // Equal pointers, not just equal bytes: the request refers to the caller's buffer, which
  // therefore has to outlive it.
  EXPECT_EQ(moved_put.body()->data(), bytes.data()) << "a chunk is never copied";
  EXPECT_EQ(moved_put.body()->size(), bytes.size());

  // Short enough for the string's inline storage, which moves with the request.
  auto post = client::build_request(*c, Method::kPost, "json");
  ASSERT_TRUE(post);
  // The text `{"a":1}` is 7 characters long, so the string keeps it inside the object itself and a
  // move puts it at a new address. A view stored at the time of `json_body` would point into the
  // moved-from request.
  post->json_body(nlohmann::ordered_json{{"a", 1}});
  Request moved_post = std::move(*post);
  EXPECT_EQ(moved_post.body(), std::optional<std::string_view>(R"({"a":1})"));

  auto get = client::build_request(*c, Method::kGet, "none");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), std::nullopt);
}

TEST_F(ClientTest, ChunkUploadCarriesItsDigestAndEncodedId) {
  stub.on().Put(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const std::string bytes = pattern(2 * 1024 * 1024);  // large enough for libcurl to want Expect
  ApiClient c = make();
  auto ok = client::upload_chunk(c, "up1", 3, std::span<const char>(bytes.data(), bytes.size()));
  ASSERT_TRUE(ok) << ok.error().message();
  auto r = stub.last();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/v2/files/uploads/up1/chunks/3");
  EXPECT_EQ(r.header("Content-SHA256"),
            chunked::sha256_hex(std::span<const char>(bytes.data(), bytes.size())));
  EXPECT_EQ(r.header("Content-SHA256").size(), 64u);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // By default libcurl announces a large upload with `Expect: 100-continue` and waits for the
  // server's word before sending the body. The client must switch that off, or each chunk could
  // cost a round trip or a delay.
  EXPECT_EQ(r.header_count("Expect"), 0u);
  EXPECT_TRUE(r.body == bytes);

  // An empty chunk is allowed and carries the digest of zero bytes. The id goes through the same
  // encoding as any path segment, so its slashes and dots do not reach other routes.
  ASSERT_TRUE(client::upload_chunk(c, "a/../b?x#y", 0, std::span<const char>()));
  EXPECT_EQ(stub.last().target, "/api/v2/files/uploads/a%2F%2E%2E%2Fb%3Fx%23y/chunks/0");
  EXPECT_EQ(stub.last().header("Content-SHA256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto empty_id = client::cancel_upload(c, "");
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(empty_id.error().kind(), ApiError::Kind::kOther);
}

// A name that is not UTF-8 (a folder listing, a change-feed page, the folder tree) is read with
// U+FFFD in place of each bad sequence and its record named once in the log; the rest of the
// reply reads as sent. A reply malformed in any other way still fails.
TEST_F(ClientTest, ANameThatIsNotUtf8StopsNothingElseInTheReply) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Built from raw and ordinary literals in turn, because a raw string cannot hold the escape for
  // a broken byte. The byte 0xFF is never valid in UTF-8.
  std::string items =
      R"({"data":[{"ulid":"I1","name":"a.txt","size_bytes":1,"version_number":1},)"
      "{\"ulid\":\"I2\",\"name\":\"\xff.md\",\"size_bytes\":2,\"version_number\":1},"
      R"({"ulid":"I3","name":"c.txt","size_bytes":3,"version_number":1}],)"
      R"("meta":{"current_page":1,"last_page":1}})";
  // Event 2 has two damaged strings: a lone 0xFF, and the first two bytes of a three-byte
  // sequence, which together count as one bad sequence and give one U+FFFD. It is still one
  // record, so one warning is expected for it.
  std::string changes =
      R"({"data":[{"id":1,"type":"item_created","item_ulid":"I1","occurred_at":"2026-01-01T00:00:00Z"},)"
      "{\"id\":2,\"type\":\"item_renamed\",\"item_ulid\":\"I2\",\"payload\":{\"name\":\"\xff.md\","
      "\"old\":\"x\xe2\x82\"},\"occurred_at\":\"2026-01-01T00:00:00Z\"},"
      R"({"id":3,"type":"item_created","item_ulid":"I3","occurred_at":"2026-01-01T00:00:00Z"}],)"
      R"("next_cursor":3,"has_more":false})";
  // The bytes C0 AF are an overlong form, which UTF-8 forbids; each byte is bad by itself, hence
  // two replacement characters below. They sit in child F2, so that the test can tell whether the
  // parent F1 is wrongly named.
  std::string tree =
      "{\"data\":[{\"ulid\":\"F1\",\"name\":\"Docs\",\"children\":[{\"ulid\":\"F2\","
      "\"name\":\"\xc0\xaf\"}]},{\"ulid\":\"F3\",\"name\":\"Leer\"}]}";
  std::string broken;  // the reply of the current request when set
  stub.on().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (!broken.empty()) {
      res.set_content(broken, "application/json");
    } else if (req.path.ends_with("/items")) {
      res.set_content(items, "application/json");
    } else if (req.path.ends_with("/changes")) {
      res.set_content(changes, "application/json");
    } else {
      res.set_content(tree, "application/json");
    }
  });
  ApiClient c = make();
  ovra_core::log::ScopedCapture capture;
  // Counts warnings whose id field contains `id`. The capture keeps what earlier requests logged,
  // so the numbers below are running totals: I2 is at 1 after the listing and at 2 after the feed.
  auto named = [&](const std::string& id) {
    int n = 0;
    for (const auto& e : capture.find("invalid UTF-8 in the server's text replaced by U+FFFD")) {
      if (const auto* v = e.field("id"); v && v->find(id) != std::string::npos) ++n;
    }
    return n;
  };

  auto page = client::list_folder_items(c, "F1", 1, 100);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->data.size(), 3u);
  EXPECT_EQ(page->data[0].name, "a.txt");
  EXPECT_EQ(page->data[1].name, fffd + ".md");
  EXPECT_EQ(page->data[2].name, "c.txt");
  EXPECT_EQ(named("I2"), 1);
  EXPECT_EQ(named("I1") + named("I3"), 0);

  auto feed = client::get_changes(c, 0);
  ASSERT_TRUE(feed) << feed.error().message();
  ASSERT_EQ(feed->data.size(), 3u);
  EXPECT_EQ(feed->data[1].payload["name"], fffd + ".md");
  EXPECT_EQ(feed->data[1].payload["old"], "x" + fffd);
  EXPECT_EQ(feed->data[2].item_ulid, "I3");
  EXPECT_EQ(feed->next_cursor, 3);
  EXPECT_EQ(named("I2"), 2);  // once more: once per reply that held it

  auto folders = client::list_folder_tree(c);
  ASSERT_TRUE(folders) << folders.error().message();
  ASSERT_EQ(folders->size(), 2u);
  ASSERT_EQ((*folders)[0].children.size(), 1u);
  EXPECT_EQ((*folders)[0].children[0].name, fffd + fffd);
  EXPECT_EQ((*folders)[1].name, "Leer");
  EXPECT_EQ(named("F2"), 1);
  EXPECT_EQ(named("F1"), 0);

  // Replacement does not reach beyond text values. Here a bad byte follows the finished object,
  // and in the next reply it stands in a key; both make the reply fail.
  broken = "{\"data\":[],\"next_cursor\":3,\"has_more\":false}\xff";
  auto trailing = client::get_changes(c, 0);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().is(ApiError::Kind::kJson)) << trailing.error().message();
  broken = "{\"data\":[],\"next_cursor\":3,\"has_more\":false,\"\xff\":1}";
  EXPECT_FALSE(client::get_changes(c, 0));
}

TEST_F(ClientTest, OperationRequests) {
  // Routes are told apart by how the path ends. The replies are labelled `text/plain` and still
  // have to decode, so the client must not depend on the content type. Other GET paths answer 304,
  // which the item request below runs into.
  stub.on().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/items")) {
      res.set_content(R"({"data":[],"meta":{"current_page":3,"last_page":3}})", "text/plain");
    } else if (req.path.ends_with("/changes")) {
      res.set_content(R"({"data":[],"next_cursor":-4,"has_more":false})", "text/plain");
    } else if (req.path.ends_with("/versions")) {
      res.set_content(R"({"data":[]})", "text/plain");
    } else {
      res.status = 304;
    }
  });
  const char* item = R"({"data":{"ulid":"i","name":"n","size_bytes":1,"version_number":2}})";
  stub.on().Patch(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/folders/") != std::string::npos) {
      res.set_content(R"({"data":{"ulid":"f","name":"n"}})", "text/plain");
    } else {
      res.set_content(item, "text/plain");
    }
  });
  stub.on().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/batch")) {
      res.set_content(R"({"data":[]})", "text/plain");
    } else if (req.path.ends_with("/lock")) {
      res.status = 423;
      res.set_content(R"({"lock":{"locked_by":{"id":7}}})", "text/plain");
    } else if (req.path.ends_with("/web-login")) {
      res.set_content(R"({"data":{"login_url":"https://x"}})", "text/plain");
    } else if (req.path.ends_with("/pair")) {
      res.set_content(R"({"data":{"token":"t2","device":{"id":"d","name":"n","device_os":"linux",)"
                      R"("device_hostname":"h"}}})",
                      "text/plain");
    }
  });
  stub.on().Put(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", "text/plain");
  });
  stub.on().Delete(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path.ends_with("missing") ? 404 : 204;
  });
  ApiClient c = make();

  auto page = client::list_folder_items(c, "F1", 3, 100);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(stub.last().target, "/api/v2/files/folders/F1/items?page=3&limit=100");
  EXPECT_FALSE(has_next_page(page->meta));

  auto changes = client::get_changes(c, -5);
  ASSERT_TRUE(changes);
  EXPECT_EQ(stub.last().target, "/api/v2/sync/changes?since=-5");
  EXPECT_EQ(changes->next_cursor, -4);

  ASSERT_TRUE(client::list_versions(c, "I1"));
  EXPECT_EQ(stub.last().target, "/api/v2/files/items/I1/versions");

  auto not_modified = client::get_item(c, "I1");
  ASSERT_FALSE(not_modified);
  EXPECT_EQ(not_modified.error().message(),
            "api error: 304 redirect without a Location not followed");

  // The body holds what the caller gave: without a folder the key is left out, so a rename does
  // not say anything about where the item is.
  ASSERT_TRUE(client::update_item(c, "I1", "new.txt"));
  EXPECT_EQ(stub.last().body, R"({"name":"new.txt"})");
  EXPECT_EQ(stub.last().header("Content-Type"), "application/json");
  ASSERT_TRUE(client::update_item(c, "I1", "new.txt", "F2"));
  EXPECT_EQ(stub.last().body, R"({"name":"new.txt","folder_ulid":"F2"})");
  auto folder = client::rename_folder(c, "F1", "x");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(stub.last().body, R"({"name":"x"})");

  ASSERT_TRUE(client::batch_items(c, {}));
  EXPECT_EQ(stub.last().body, R"({"ids":[]})");

  auto locked = client::lock_item(c, "I1", 300u);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().debug(), "Locked { locked_by_user_id: 7 }");
  EXPECT_EQ(stub.last().body, R"({"ttl_seconds":300})");

  // Here the missing value is written as null, unlike the folder of `update_item`, whose key
  // disappears.
  ASSERT_TRUE(client::web_login(c, std::nullopt));
  EXPECT_EQ(stub.last().body, R"({"redirect":null})");

  // Pairing is what yields a token, so it is made with a client that has none and must send no
  // Authorization header.
  auto anonymous = make(std::nullopt);
  auto paired = client::pair_device(anonymous, "123456", "linux", "host", "0.3.0");
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_EQ(paired->token, "t2");
  EXPECT_EQ(
      stub.last().body,
      R"({"code":"123456","device_os":"linux","device_hostname":"host","app_version":"0.3.0"})");
  EXPECT_EQ(stub.last().header_count("Authorization"), 0u);

  ASSERT_TRUE(client::replace_subscriptions(c, {}));
  EXPECT_EQ(stub.last().body, R"({"subscriptions":[]})");
}

TEST_F(ClientTest, DeleteAndSubscriptions) {
  stub.on().Delete(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path.ends_with("missing") ? 404 : 204;
  });
  stub.on().Put(
      "/api/v2/sync/subscriptions", [](const httplib::Request& req, httplib::Response& res) {
        // A body that mentions `wrap` gets the reply inside one more `data` object. The expected
        // shape has `data` and `rejected` at the top level, so the wrapped one finds an object
        // where a list is required and fails as `kJson`.
        if (req.body.find("wrap") != std::string::npos) {
          res.set_content(R"({"data":{"data":[],"rejected":[]}})", "application/json");
        } else {
          res.set_content(R"({"data":[{"folder_ulid":"f"}],"rejected":["x"]})", "application/json");
        }
      });
  ApiClient c = make();
  EXPECT_TRUE(client::delete_item(c, "I1"));
  EXPECT_EQ(stub.last().method, "DELETE");
  EXPECT_EQ(client::delete_item(c, "missing").error().kind(), ApiError::Kind::kNotFound);
  EXPECT_TRUE(client::unlock_item(c, "I1"));
  EXPECT_EQ(stub.last().target, "/api/v2/files/items/I1/lock");

  // A default `Subscription` goes out as a null folder with subfolders included. The reply leaves
  // `include_subfolders` out, and the decoded record has true as well, the same default.
  auto subs = client::replace_subscriptions(c, {Subscription{}, Subscription{"f", false}});
  ASSERT_TRUE(subs) << subs.error().message();
  EXPECT_EQ(stub.last().body, R"({"subscriptions":[{"folder_ulid":null,"include_subfolders":true},)"
                              R"({"folder_ulid":"f","include_subfolders":false}]})");
  EXPECT_EQ(subs->data[0].folder_ulid, "f");
  EXPECT_TRUE(subs->data[0].include_subfolders);
  auto wrapped = client::replace_subscriptions(c, {Subscription{"wrap", true}});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().kind(), ApiError::Kind::kJson);
}

TEST_F(ClientTest, WaitForMerge) {
  std::atomic<int> polls = 0;
  stub.on().Get("/api/v2/files/uploads/u1", [&](const httplib::Request&, httplib::Response& res) {
    // `polls` counts requests and decides the status: the first two say merging, the third
    // completed. The doubled braces are how fmt writes single ones.
    int n = ++polls;
    res.set_content(fmt::format(R"({{"data":{{"upload_id":"u1","status":"{}",)"
                                R"("chunk_size_bytes":8,"total_chunks":1}}}})",
                                n >= 3 ? "completed" : "merging"),
                    "application/json");
  });
  ApiClient c = make();
  auto now = std::chrono::steady_clock::time_point{};
  // Time is faked: sleeping just moves `now` forward, so 120 seconds of waiting would pass at once
  // and the number of polls does not depend on the speed of the machine.
  WaitClock fake{[&] { return now; }, [&](std::chrono::milliseconds d) { now += d; }};
  UploadState done;
  done.upload_id = "u1";
  done.status = "completed";
  ASSERT_TRUE(client::wait_for_merge(c, done, std::chrono::seconds(120), fake));
  EXPECT_EQ(polls, 0);

  UploadState pending = done;
  pending.status = "pending";
  auto merged = client::wait_for_merge(c, pending, std::chrono::seconds(120), fake);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->status, "completed");
  EXPECT_EQ(polls, 3);

  // Starting at -100 keeps the count far below 3, so the stub says merging for the whole wait.
  // Five polls fit into the 5 seconds, taking the count to -95. The message gives the last status
  // seen, merging, and not the pending that was passed in.
  polls = -100;
  auto timed_out = client::wait_for_merge(c, pending, std::chrono::seconds(5), fake);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "upload merge timed out in status merging");
  EXPECT_EQ(polls, -95);
}

TEST_F(ClientTest, ProxiesComeFromUpperCaseVariables) {
  // A second stub plays the proxy. The host names used with it end in `.invalid`, which never
  // resolves, so an answer proves that the request went through it; a proxied request also carries
  // the full URL as its target, which is checked below.
  StubServer proxy;
  proxy.on().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"cursor":9}})", "application/json");
  });
  ::setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  // The variable is set before the client is made. libcurl by itself honours `http_proxy` in lower
  // case only, so the upper-case form works because the client sees to it.
  auto c = ApiClient::create("http://service.invalid/api/", "t");
  ASSERT_TRUE(c);
  auto cursor = client::get_cursor(*c);
  ASSERT_TRUE(cursor) << cursor.error().message();
  EXPECT_EQ(cursor->cursor, 9);
  EXPECT_EQ(proxy.last().target, "http://service.invalid/api/api/v2/sync/cursor");

  // NO_PROXY in upper case sends the loopback service direct.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  stub.on().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"cursor":1}})", "application/json");
  });
  size_t via_proxy = proxy.count();
  EXPECT_EQ(client::get_cursor(make())->cursor, 1);
  EXPECT_EQ(proxy.count(), via_proxy);

  clear_proxy_env();
  ::setenv("ALL_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  auto all = ApiClient::create("http://other.invalid/", "t");
  ASSERT_TRUE(client::get_cursor(*all));
  EXPECT_EQ(proxy.last().target, "http://other.invalid/api/v2/sync/cursor");
  clear_proxy_env();
}

TEST_F(ClientTest, NoProxyListDecidesWhichHostsGoDirect) {
  StubServer proxy;
  proxy.on().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"cursor":2}})", "application/json");
  });
  stub.on().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"cursor":1}})", "application/json");
  });
  struct Case {
    const char* proxy_var;
    const char* no_proxy_var;
    const char* no_proxy;  // nullptr: unset
    int64_t want;          // 1 direct, 2 through the proxy
  };
  // The list may have blanks after its commas and entries that do not match, a star stands for all
  // hosts, and the case of the two variable names need not agree.
  const Case cases[] = {
      {"HTTP_PROXY", "NO_PROXY", nullptr, 2},
      {"http_proxy", "no_proxy", nullptr, 2},
      {"HTTP_PROXY", "NO_PROXY", "127.0.0.1", 1},
      {"http_proxy", "no_proxy", "127.0.0.1", 1},
      {"HTTP_PROXY", "NO_PROXY", "service.example, 127.0.0.1", 1},
      {"HTTP_PROXY", "no_proxy", "*", 1},
      {"HTTP_PROXY", "NO_PROXY", "service.example", 2},
      {"HTTPS_PROXY", "NO_PROXY", nullptr, 1},  // an https proxy does not serve http URLs
  };
  for (const auto& c : cases) {
    // Clears what the row before set; rows with a null `no_proxy` rely on the variable being
    // unset. The client is new in each round, made after the environment is ready.
    clear_proxy_env();
    ::setenv(c.proxy_var, fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    if (c.no_proxy) ::setenv(c.no_proxy_var, c.no_proxy, 1);
    auto cursor = client::get_cursor(make());
    ASSERT_TRUE(cursor) << cursor.error().message();
    EXPECT_EQ(cursor->cursor, c.want) << c.proxy_var << " " << (c.no_proxy ? c.no_proxy : "-");
  }
  clear_proxy_env();
}

// Answers one connection on a loopback port with `reply`, written as it stands.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 in the zeroed address, so the kernel picks a free one and `getsockname`
    // reads it back. Listening starts before the thread does, so a client may connect as soon as
    // the constructor returns.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head += ch;
      size_t off = 0;
      while (off < reply_.size()) {
        ssize_t w = ::write(c, reply_.data() + off, reply_.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes. Closing a socket with unread input can make the kernel
      // reset the connection, and the client could lose the end of the reply.
      while (::read(c, &ch, 1) == 1) {
      }
      ::close(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that no client will satisfy
    // The socket is closed only after the thread has ended, so the thread never uses a descriptor
    // number that may have been given to something else.
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ClientWire, TrailersDoNotChangeTheHead) {
  clear_proxy_env();
  // One chunk of 5 bytes, the zero chunk, then a trailer. libcurl hands trailers to the same
  // callback as headers, so they would join the head unless the client keeps them out; the head's
  // size is taken before the body is read for that reason.
  RawServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
      "Connection: close\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: abc\r\n\r\n");
  auto c = ApiClient::create(server.base(), "t");
  ASSERT_TRUE(c);
  auto res = client::download_item(*c, "01A", 0);
  ASSERT_TRUE(res) << res.error().message();
  const size_t head_size = res->headers().size();
  EXPECT_EQ(res->read_all().value(), "hello");
  EXPECT_EQ(res->status(), 200);
  EXPECT_EQ(res->headers().size(), head_size);
  EXPECT_EQ(res->header("X-Sum"), std::nullopt);
}

TEST(ClientWire, InterimReplyIsSkippedForTheFinalHead) {
  clear_proxy_env();
  // Both heads carry Retry-After, 1 in the interim reply and 7 in the final one, so the result
  // shows which head was used.
  RawServer server(
      "HTTP/1.1 103 Early Hints\r\nRetry-After: 1\r\n\r\n"
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  auto c = ApiClient::create(server.base(), "t");
  ASSERT_TRUE(c);
  auto r = client::get_cursor(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "RateLimited { retry_after_seconds: 7 }");
}

// A self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SelfSigned() {
    // Versions count from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate. Signing comes
    // last because the signature covers all the fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(ClientTls, UntrustedCertificateIsRefused) {
  clear_proxy_env();
  SelfSigned id;
  ASSERT_NE(id.key, nullptr);
  httplib::SSLServer server(id.cert, id.key);
  std::atomic<int> served = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(R"({"data":{"cursor":1}})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  auto c = ApiClient::create(fmt::format("https://127.0.0.1:{}/", port), "t");
  ASSERT_TRUE(c);
  auto cursor = client::get_cursor(*c);
  // The server is stopped and the thread joined before the result is checked: a failed `ASSERT`
  // that returned with a joinable `std::thread` would end the whole process.
  server.stop();
  thread.join();
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().kind(), ApiError::Kind::kNetwork) << cursor.error().message();
  EXPECT_EQ(served, 0);
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  stub.on().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format(R"({{"data":{{"cursor":{}}}}})", req.path.size()),
                    "application/json");
  });
  ApiClient c = make();
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Each thread works on its own copy, and the copies are used at the same time. Six threads
    // with 20 requests each make 120.
    threads.emplace_back([&, copy = c] {
      for (int i = 0; i < 20; ++i) {
        if (client::get_cursor(copy)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 120);
}

// One thread's requests go through the same pooled handles one after the other: what one request
// set (method, body, headers, the large receive buffer) must not reach the next.
TEST_F(ClientTest, NothingOfARequestReachesTheNextOnTheSameHandles) {
  auto reply = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  };
  stub.on().Get(".*", reply).Post(".*", reply).Put(".*", reply).Patch(".*", reply);
  stub.on().Delete(".*", reply);
  const std::string bytes = "raw-bytes";
  struct Step {
    Method method;
    const char* body;  // nullptr: none; "json": a JSON body; "bytes": raw bytes
    bool extra_header;
    bool large;
    const char* want_method;
  };
  // The order matters, since a leftover shows only when the next step lacks the setting. Step 0
  // sends a JSON body and a header, step 1 is a bare GET; step 4 sends raw bytes with the large
  // buffer, step 5 is a POST with no body.
  const Step steps[] = {
      {Method::kPost, "json", true, false, "POST"},
      {Method::kGet, nullptr, false, false, "GET"},
      {Method::kDelete, nullptr, true, false, "DELETE"},
      {Method::kGet, nullptr, false, true, "GET"},
      {Method::kPut, "bytes", true, true, "PUT"},
      {Method::kPost, nullptr, false, false, "POST"},
      {Method::kPatch, "json", false, false, "PATCH"},
      {Method::kDelete, "json", true, false, "DELETE"},
      {Method::kGet, nullptr, false, false, "GET"},
      {Method::kPut, nullptr, false, false, "PUT"},
  };
  ApiClient c = make("tok");
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(fmt::format("step {} ({})", i, step.want_method));
    auto r = client::build_request(c, step.method, fmt::format("/step/{}", i));
    ASSERT_TRUE(r);
    if (step.extra_header) r->header("X-Only-Here", std::to_string(i));
    if (step.large) r->large_body();
    std::string want_body;
    if (step.body != nullptr && std::string_view(step.body) == "json") {
      r->json_body({{"step", i}});
      want_body = fmt::format(R"({{"step":{}}})", i);
    } else if (step.body != nullptr) {
      r->bytes_body(bytes, "application/octet-stream");
      want_body = bytes;
    }
    auto res = client::check_response(std::move(*r));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->read_all().value(), "{}");

    const auto seen = stub.last();
    EXPECT_EQ(seen.method, step.want_method);
    EXPECT_EQ(seen.path, fmt::format("/step/{}", i));
    EXPECT_EQ(seen.body, want_body);
    EXPECT_EQ(seen.header_count("X-Only-Here"), step.extra_header ? 1u : 0u);
    EXPECT_EQ(seen.header("X-Only-Here"), step.extra_header ? std::to_string(i) : "");
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen.header_count("Content-Type"), step.body != nullptr ? 1u : 0u);
    if (want_body.empty()) {
      // A POST or PUT without a body still states a length of 0, while GET and DELETE send no
      // Content-Length at all; a length left from the step before would show here.
      EXPECT_EQ(seen.header("Content-Length"),
                step.method == Method::kGet || step.method == Method::kDelete ? "" : "0");
    } else {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(want_body.size()));
    }
    EXPECT_EQ(seen.header_count("Expect"), 0u);
  }
}

// A reply dropped halfway (its transfer paused with bytes waiting) leaves handles the next
// request gets whole and from the start.
TEST_F(ClientTest, AReplyDroppedHalfwayLeavesHandlesThatServeTheNext) {
  const std::string large(8 << 20, 'x');
  stub.on().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(large, "application/octet-stream");
  });
  stub.on().Get("/small/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("small " + req.matches[1].str(), "text/plain");
  });
  ApiClient c = make();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto r = client::build_request(c, Method::kGet, "/large");
      ASSERT_TRUE(r);
      r->large_body();
      auto res = client::check_response(std::move(*r));
      ASSERT_TRUE(res) << res.error().message();
      // Takes at most 100 bytes out of 8 MiB: the rest is still on its way when the block ends and
      // the reply is destroyed, which is the state the next request must cope with.
      std::array<char, 100> head{};
      auto n = res->read(head);
      ASSERT_TRUE(n);
      ASSERT_GT(*n, 0u);
    }  // dropped with most of the body unread
    // The round number is part of the URL and of the answer, so bytes left from an earlier
    // transfer cannot pass for this reply.
    auto r = client::build_request(c, Method::kGet, fmt::format("/small/{}", round));
    ASSERT_TRUE(r);
    auto res = client::check_response(std::move(*r));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->read_all().value(), fmt::format("small {}", round));
    EXPECT_EQ(res->status(), 200);
  }
}

}  // namespace
}  // namespace ovra_api

namespace ovra_api {
namespace {

// Holds the stub server's handlers until released (at the latest when it goes, before the server).
class Gate {
 public:
  ~Gate() { open(); }
  void enter_and_wait() {
    std::unique_lock lock(mu_);
    // Both events use one condition variable and flags that stay set, so the order of arrival does
    // not matter: a handler that enters after `open` goes straight on, and `wait_entered` returns
    // at once if the handler was there first.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(ClientStop, ARequestUnderWayBreaksOffWhenStopped) {
  clear_proxy_env();
  enum class Where { kBeforeTheHead, kInTheBody };
  // The stop must work at two points: while the client waits for the head, and while it reads a
  // body whose first 5 bytes have come. In the second case the handler blocks on the provider's
  // next call.
  for (const Where where : {Where::kBeforeTheHead, Where::kInTheBody}) {
    StubServer stub;
    Gate gate;
    stub.on().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      if (where == Where::kBeforeTheHead) {
        gate.enter_and_wait();
        res.set_content("late", "text/plain");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("hello", 5);
                                         gate.enter_and_wait();
                                         sink.done();
                                         return true;
                                       });
    });
    std::stop_source stop;
    HttpLimits limits;
    limits.stop = stop.get_token();
    auto c = ApiClient::create(stub.base(), "t", limits);
    ASSERT_TRUE(c);
    // Stops once the server holds the reply back (and, in the body, once the client has read what
    // came before).
    ovra_core::DoneSignal read_some;
    ovra_core::DoneSignal client_done;
    std::thread stopper([&] {
      gate.wait_entered();
      if (where == Where::kInTheBody) read_some.wait_for(std::chrono::hours(1));
      stop.request_stop();
      // A client that does not break off gets its reply after all, so the test fails, not hangs.
      if (!client_done.wait_for(std::chrono::seconds(30))) gate.open();
    });
    // Depending on the case the error comes from this call or from a later `read`; both are
    // gathered in `error` so the checks at the end are shared.
    auto res = client::download_item(*c, "01A", 0);
    std::string body;
    std::optional<ApiError> error;
    if (!res) {
      error = res.error();
    } else {
      std::array<char, 64> buf{};
      for (;;) {
        auto n = res->read(buf);
        if (!n) {
          error = n.error();
          break;
        }
        if (*n == 0) break;
        body.append(buf.data(), *n);
        // Five bytes are the whole of what the server sends before it blocks; only then may the
        // stopper act, or `hello` might be missing from the body.
        if (body.size() == 5) read_some.set();
      }
    }
    client_done.set();
    stopper.join();
    ASSERT_TRUE(error) << "the transfer ran to its end";
    EXPECT_EQ(error->message(), "network: request stopped");
    EXPECT_EQ(body, where == Where::kInTheBody ? "hello" : "");
  }
}

TEST(ClientStop, NothingIsSentOnceStopped) {
  clear_proxy_env();
  StubServer stub;
  stub.on().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  std::stop_source stop;
  HttpLimits limits;
  limits.stop = stop.get_token();
  auto c = ApiClient::create(stub.base(), "t", limits);
  ASSERT_TRUE(c);
  // The stop comes before the first request, so the call must fail without sending anything; the
  // stub's count of 0 shows it.
  stop.request_stop();
  auto r = client::get_cursor(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network: request stopped");
  EXPECT_EQ(stub.count(), 0u);
}

}  // namespace
}  // namespace ovra_api
