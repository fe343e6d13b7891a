// Fault injection, the request log, the control routes and the server's life cycle.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

using ::testing::HasSubstr;

// Injects faults into a running service and checks what a client sees, what the request log keeps
// and when a rule stops applying. A rule names a method, a path glob, how many requests it hits
// and the fault; svc.inject adds it, and the tests then send requests that match or just miss it.
// The fixture prepares one item with known content, so cut, slowed or altered downloads can be
// compared byte for byte. Further tests cover the control routes and starting and stopping the
// service.
class FaultTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    folder = svc.create_folder("F");
    // Long enough for the cut at 1000 bytes to fall inside it and for pieces of 100000 bytes to
    // split it.
    content = std::string(300000, 'q');
    // One differing byte gives the content a fixed point: in a uniform string, a body shifted by
    // some bytes would look right.
    content[123] = 'Z';
    item = svc.create_item(folder, "f.bin", content);
  }
  // The query is not part of what a rule's glob is matched against, so the rules below end in
  // "/download".
  std::string download_path() const { return "/api/v2/files/items/" + item + "/download?stream=1"; }

  std::string folder;
  std::string item;
  std::string content;
};

TEST(PathMatches, Globs) {
  // An empty glob matches any path and a leading slash is optional. "*" stays within one segment,
  // which may be empty as in "/api/v2/", while "**" goes across slashes.
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"", "/api/v2/sync/cursor", true},
      {"api/v2/sync/cursor", "/api/v2/sync/cursor", true},
      {"/api/v2/sync/cursor", "/api/v2/sync/cursor", true},
      {"api/v2/sync/cursor", "/api/v2/sync/changes", false},
      {"api/v2/files/items/*/download", "/api/v2/files/items/01ABC/download", true},
      {"api/v2/files/items/*", "/api/v2/files/items/01ABC/download", false},
      {"api/v2/files/items/**", "/api/v2/files/items/01ABC/download", true},
      {"api/v2/files/uploads/*/chunks/*", "/api/v2/files/uploads/U/chunks/3", true},
      {"api/v2/*", "/api/v2/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_matches(c.glob, c.path), c.match) << c.glob;
}

TEST_F(FaultTest, StatusWithBodyAndRetryAfterForTheNextRequestsOnly) {
  // The count of 2 covers both rounds of the loop, so the third request is served normally.
  svc.inject({"GET", "api/v2/sync/cursor", 2,
              Fault{.status = 429, .body = R"({"message":"slow down"})", .retry_after = "120"}});
  for (int i = 0; i < 2; ++i) {
    auto a = get("/api/v2/sync/cursor");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.header("Retry-After"), "120");
    EXPECT_EQ(a.json()["message"], "slow down");
  }
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
}

TEST_F(FaultTest, SkippedRequestsAreServedBeforeTheFaultApplies) {
  // The trailing 2 is the number of matching requests to let through. Requests one and two are
  // served, the third uses up the rule's single hit and the fourth is served again.
  svc.inject({"GET", "api/v2/sync/cursor", 1, Fault{.status = 500}, 2});
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 500);
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
}

TEST_F(FaultTest, RulesMatchMethodAndPath) {
  svc.inject({"POST", "api/v2/sync/cursor", 0, Fault{.status = 500}});
  // An empty method matches any method.
  svc.inject(
      {"", "api/v2/files/items/*", 0, Fault{.status = 502, .body = "<html>bad gateway</html>"}});
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);  // another method
  auto a = get("/api/v2/files/items/" + item);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "<html>bad gateway</html>");
  EXPECT_EQ(get("/api/v2/files/items/" + item).status, 502);  // times 0: until cleared
  EXPECT_EQ(get(download_path()).status, 200);                // "*" stays in one segment
  svc.clear_faults();
  EXPECT_EQ(get("/api/v2/files/items/" + item).status, 200);
}

TEST_F(FaultTest, StatusFaultWithoutBodyGivesAJsonMessage) {
  // The Retry-After text is sent as given, without a check, so a client can be tried against a
  // malformed value.
  svc.inject({"GET", "", 1, Fault{.status = 503, .retry_after = "junk"}});
  auto a = get("/api/v2/sync/cursor");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.json()["message"], "injected fault");
  EXPECT_EQ(a.header("Retry-After"), "junk");
}

TEST_F(FaultTest, DelayThenServe) {
  // Only the status is checked, not the time taken, so a slow machine cannot fail the test.
  svc.inject({"GET", "api/v2/sync/cursor", 1, Fault{.delay = std::chrono::milliseconds(20)}});
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
}

TEST_F(FaultTest, HangUntilReleased) {
  svc.inject({"GET", "api/v2/sync/cursor", 1, Fault{.hang = true}});
  // The request blocks until it is released, so it needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return get("/api/v2/sync/cursor").status; });
  // Wait until the request is inside the server, then release it.
  while (svc.requests("GET", "api/v2/sync/cursor").empty()) std::this_thread::yield();
  // A wait of zero only asks whether the answer is there. The log entry appears before the answer,
  // which is why the loop above can end while the request still hangs.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  svc.release_hangs();
  EXPECT_EQ(pending.get(), 200);
}

TEST_F(FaultTest, ReleaseReachesOnlyRequestsAlreadyReceived) {
  // A release must not stay in force for later requests: this one arrives after it and still has
  // to hang.
  svc.inject({"GET", "api/v2/sync/cursor", 1, Fault{.hang = true}});
  svc.release_hangs();  // nothing hangs yet
  auto pending = std::async(std::launch::async, [&] { return get("/api/v2/sync/cursor").status; });
  while (svc.requests("GET", "api/v2/sync/cursor").empty()) std::this_thread::yield();
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  svc.release_hangs();
  EXPECT_EQ(pending.get(), 200);
}

TEST_F(FaultTest, StopReleasesHangingRequests) {
  svc.inject({"GET", "", 0, Fault{.hang = true}});
  auto pending = std::async(std::launch::async, [&] { return get("/api/v2/sync/cursor").status; });
  while (svc.requests().empty()) std::this_thread::yield();
  // Stopping has to wake the hanging request, or the get below would never return.
  svc.stop();
  EXPECT_FALSE(svc.running());
  pending.get();  // returns (with whatever the dropped connection gave)
}

TEST_F(FaultTest, CutBodyDropsTheConnectionMidway) {
  svc.inject({"GET", "api/v2/files/items/*/download", 1, Fault{.cut_body_after = 1000}});
  std::string received;
  // Uses a client of its own with a content receiver, because the bytes that came before the break
  // have to be kept although the request as a whole fails.
  httplib::Client cli("127.0.0.1", svc.port());
  auto res = cli.Get(download_path(), {{"Authorization", "Bearer " + token}},
                     [&](const char* data, size_t n) {
                       received.append(data, n);
                       return true;
                     });
  EXPECT_FALSE(res);  // the body ended early
  EXPECT_EQ(received, content.substr(0, 1000));
  auto log = svc.requests("GET", "api/v2/files/items/*/download");
  ASSERT_EQ(log.size(), 1u);
  // A status of 0 in the log marks an answer that was not delivered whole.
  EXPECT_EQ(log[0].status, 0);
  EXPECT_EQ(get(download_path()).body, content);  // once only
}

TEST_F(FaultTest, CutBeyondTheEndSendsTheWholeBody) {
  // 1 << 30 is 1073741824 bytes, far beyond the 300000 of the content, so the cut is never reached
  // and the log shows a normal 200.
  svc.inject({"GET", "api/v2/files/items/*/download", 1, Fault{.cut_body_after = 1 << 30}});
  auto a = get(download_path());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, content);
  EXPECT_EQ(svc.requests("GET", "api/v2/files/items/*/download").at(0).status, 200);
}

TEST_F(FaultTest, WrongDigestLeavesJsonRepliesAlone) {
  // The empty path lets the rule hit a JSON route. A changed byte there could break the parsing or
  // the id compared below.
  svc.inject({"GET", "", 1, Fault{.slow_chunk_bytes = 10, .wrong_digest = true}});
  auto a = get("/api/v2/files/items/" + item);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["data"]["ulid"], item);
}

// How a connection that got a dropped answer ended, seen from a plain socket.
struct Dropped {
  std::string head;    // what came before the end
  bool ended = false;  // the service closed it (end of stream or reset), not the guard's timeout
};

// Sends `first` (answered whole) and then `second` on one kept connection and reads the second
// answer until the connection ends. The guard only stops a hang.
Dropped send_on_kept_connection(int port, const std::string& first, const std::string& second) {
  // If the socket or the connection fails, this default goes back with ended still false, so the
  // caller's check fails.
  Dropped out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Limits each recv to 60 seconds, so a connection that stays open fails the test and does not
  // block it for ever.
  timeval guard{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return out;
  }
  auto send_all = [&](const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the whole test process. send may take only part of the text, hence the loop.
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  std::string got;
  char buf[4096];
  // The first answer: its head, then as many body bytes as it announces.
  if (send_all(first)) {
    size_t end = std::string::npos;
    size_t want = 0;
    for (;;) {
      // The search runs until the blank line after the head is found, and its position is then
      // kept. The head can arrive in several pieces, so the whole of the collected text is
      // searched.
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        // "Content-Length: " has 16 characters, so the number starts at + 16. With the head ending
        // at 100 and a length of 20, want is 100 + 4 + 20 = 124. A missing header gives npos,
        // which is not below end, and counts as an empty body.
        const size_t at = got.find("Content-Length: ");
        want = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
      }
      // The first answer must be read completely before the second request goes out, or its
      // remaining bytes would be taken for part of the second answer.
      if (end != std::string::npos && got.size() >= want) break;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (send_all(second)) {
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        out.head.append(buf, static_cast<size_t>(n));
        continue;
      }
      // recv gives 0 on an orderly close and -1 on an error. Of the errors only a reset counts as
      // ended; the guard's timeout sets another errno and leaves this false.
      out.ended = n == 0 || errno == ECONNRESET;
      break;
    }
  }
  ::close(fd);
  return out;
}

// A dropped answer reaches the client as a dropped connection at once, also on a connection kept
// from an earlier request: the client never waits out its own time limit for it.
TEST_F(FaultTest, ADroppedAnswerEndsItsKeptConnectionAtOnce) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
  };
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // This request goes to a path that none of the rules below match, so it is answered whole and
  // leaves the connection open for the second one.
  const std::string first = "GET /api/v2/sync/cursor HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n";
  const std::string rename = R"({"name":"g.bin"})";
  for (const Case& c : {Case{"json reply", "PATCH", "/api/v2/files/items/" + item, rename},
                        Case{"streamed body", "GET", download_path(), ""},
                        Case{"listing", "GET", "/api/v2/files/folders", ""}}) {
    SCOPED_TRACE(c.name);
    // How the close falls against the client's read differs from run to run, so one good round
    // would prove little.
    for (int round = 0; round < 20; ++round) {
      // Drops the leading slash and the query: for "/a?b" the '?' is at 2, so one character, "a",
      // is taken. Without a '?', npos - 1 is still large enough for substr to take the rest.
      const std::string rule_path = c.path.substr(1, c.path.find('?') - 1);
      // A cut after 0 bytes is a real cut: the head goes out and the body does not.
      svc.inject({c.method, rule_path, 1, Fault{.cut_body_after = std::size_t{0}}});
      std::string second = c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\n" + auth;
      // A request without a body must not announce one, or the service would wait for its bytes.
      if (!c.body.empty()) {
        second +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) +
            "\r\n";
      }
      second += "\r\n" + c.body;
      const Dropped d = send_on_kept_connection(svc.port(), first, second);
      EXPECT_TRUE(d.ended) << "round " << round << ": the connection stayed open";
      // The status line says 200 all the same, so a client can tell the drop only by the missing
      // body.
      EXPECT_THAT(d.head, HasSubstr("HTTP/1.1 200")) << "round " << round;
      EXPECT_EQ(d.head.substr(d.head.find("\r\n\r\n") + 4), "") << "round " << round;
      // Removes the rule even if the round did not use it up, so it cannot hit the next round.
      svc.clear_faults();
    }
  }
}

TEST_F(FaultTest, CutJsonBody) {
  svc.inject({"GET", "api/v2/files/folders", 1, Fault{.cut_body_after = 5}});
  auto a = get("/api/v2/files/folders");
  // The answer's status stays 0 when no complete reply came; the reason is in its error.
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.error, httplib::Error::Success);
}

TEST_F(FaultTest, SlowBodyArrivesWhole) {
  svc.inject({"GET", "api/v2/files/items/*/download", 1,
              Fault{.slow_chunk_bytes = 100000, .slow_chunk_delay = std::chrono::milliseconds(1)}});
  // The range leaves 299000 bytes, which pieces of at most 100000 bytes split into at least three.
  // It also shows that slowing works together with a partial reply.
  auto a = get(download_path(), {{"Range", "bytes=1000-"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, content.substr(1000));
}

TEST_F(FaultTest, WrongDigestChangesOneServedByte) {
  svc.inject({"GET", "api/v2/files/items/*/download", 1, Fault{.wrong_digest = true}});
  auto a = get(download_path());
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), content.size());
  EXPECT_NE(a.body, content);
  // Only the first byte differs. The length and the digest header still describe the true content,
  // so a client notices the damage only by hashing what it received.
  EXPECT_EQ(a.body.substr(1), content.substr(1));
  EXPECT_EQ(a.header("X-Content-SHA256"), svc.item(item)->sha256);
}

TEST_F(FaultTest, IgnoreRangeServesTheWholeContent) {
  svc.inject({"GET", "api/v2/files/items/*/download", 1, Fault{.ignore_range = true}});
  auto a = get(download_path(), {{"Range", "bytes=100-"}});
  // The client asked for the part from byte 100 but gets everything. The status 200 and the
  // missing Content-Range are the signs that it must not append the body to what it has.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Range"), "");
  EXPECT_EQ(a.body, content);
}

TEST_F(FaultTest, LostCursor) {
  svc.inject({"GET", "api/v2/sync/changes", 1, Fault{.lost_cursor = true}});
  auto a = get("/api/v2/sync/changes?since=0");
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.json()["error"], "cursor_gone");
  // The same cursor works again, since the rule covered one request and the feed itself was not
  // changed.
  EXPECT_EQ(get("/api/v2/sync/changes?since=0").status, 200);
}

TEST_F(FaultTest, RequestLogKeepsWhatTheClientSent) {
  // Empties the log so that the indexes below start with the three requests of this test.
  svc.clear_requests();
  auto a = send_json("PATCH", "/api/v2/files/items/" + item, Json{{"name", "g.bin"}});
  ASSERT_EQ(a.status, 200);
  get("/api/v2/files/folders/" + folder + "/items?page=2&limit=100");
  get("/nowhere");
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].path, "/api/v2/files/items/" + item);
  // Header names are looked up without regard to letter case, while the value is kept exactly as
  // sent.
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(log[0].body), (Json{{"name", "g.bin"}}));
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].param("page"), "2");
  EXPECT_EQ(log[1].param("limit"), "100");
  // A parameter that was not sent reads as absent.
  EXPECT_FALSE(log[1].param("stream"));
  // A request to an unknown route is logged too, with its 404.
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(svc.requests("PATCH", "").size(), 1u);
}

// Drives the service through its control routes and checks the result through svc or the normal
// API. The helper sends the admin header in place of a bearer token, so a test sets the fixture's
// token only where it goes on to use the normal API.
class AdminTest : public FakeServiceTest {
 protected:
  // A null body becomes an empty request body, not the JSON text "null".
  Answer admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return call(method, path, body.is_null() ? std::string() : body.dump(),
                {{"X-Ovra-Fake-Admin", "1"}}, false);
  }
};

TEST_F(AdminTest, ControlRoutesDriveTheModel) {
  // The control routes refuse a caller that does not send the admin header.
  EXPECT_EQ(call("GET", "/_fake/state", {}, {}, false).status, 403);  // without the header

  auto f = admin("POST", "/_fake/folders", Json{{"name", "Remote"}});
  ASSERT_EQ(f.status, 200);
  std::string folder = f.json()["data"]["ulid"];
  // Only a size is given here, no content; the item must still report 5000 bytes.
  auto it = admin("POST", "/_fake/items",
                  Json{{"folder_ulid", folder}, {"name", "r.bin"}, {"size", 5000}});
  ASSERT_EQ(it.status, 200);
  std::string item = it.json()["data"]["ulid"];
  EXPECT_EQ(svc.item(item)->size_bytes, 5000);
  EXPECT_EQ(admin("PUT", "/_fake/items/" + item + "/content", Json{{"content", "abc"}}).status,
            200);
  EXPECT_EQ(svc.content(item), "abc");
  EXPECT_EQ(admin("PATCH", "/_fake/items/" + item, Json{{"name", "s.bin"}}).status, 200);
  EXPECT_EQ(admin("POST", "/_fake/items/" + item + "/lock", Json{{"user_id", 2}}).status, 200);
  EXPECT_EQ(svc.item(item)->lock->locked_by.id, 2);
  EXPECT_EQ(admin("DELETE", "/_fake/items/" + item + "/lock").status, 204);
  // A folder that does not exist gives 422, while a body without the folder key gives 400 in the
  // request after it.
  EXPECT_EQ(
      admin("POST", "/_fake/items", Json{{"folder_ulid", "nope"}, {"name", "x"}, {"content", ""}})
          .status,
      422);
  EXPECT_EQ(admin("POST", "/_fake/items", Json{{"name", "x"}}).status, 400);

  // An empty object is enough, as the user has a default. The token goes into the fixture so that
  // the normal API calls below use it.
  auto tok = admin("POST", "/_fake/tokens", Json::object());
  token = tok.json()["data"]["token"];
  EXPECT_EQ(get("/api/v2/files/items/" + item).json()["data"]["name"], "s.bin");

  // The rule gives no count. The retry time is a number here and arrives as the header text "7".
  EXPECT_EQ(admin("POST", "/_fake/faults",
                  Json{{"method", "GET"},
                       {"path", "api/v2/sync/cursor"},
                       {"status", 429},
                       {"retry_after", 7}})
                .status,
            200);
  auto limited = get("/api/v2/sync/cursor");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "7");

  auto log = admin("GET", "/_fake/requests").json()["data"];
  ASSERT_FALSE(log.empty());
  // The last entry is the limited request, although the control request that reads the log came
  // after it.
  EXPECT_EQ(log.back()["path"], "/api/v2/sync/cursor");
  EXPECT_EQ(log.back()["status"], 429);

  EXPECT_EQ(admin("POST", "/_fake/cursors/lose").status, 200);
  EXPECT_EQ(get("/api/v2/sync/changes?since=0").status, 410);
  EXPECT_EQ(admin("DELETE", "/_fake/folders/" + folder).status, 204);
  // Deleting the folder takes the item in it away as well, so the state lists no items afterwards.
  EXPECT_FALSE(svc.item(item));
  auto state = admin("GET", "/_fake/state").json()["data"];
  EXPECT_EQ(state["items"].size(), 0u);
}

TEST_F(AdminTest, PairingCodeAndDemoData) {
  // The code is set before the demo data is loaded and must still work afterwards.
  ASSERT_EQ(admin("POST", "/_fake/pairing-codes", Json{{"code", "XY"}}).status, 200);
  ASSERT_EQ(admin("POST", "/_fake/demo").status, 200);
  auto paired = call("POST", "/api/v2/devices/pair",
                     Json{{"code", "XY"},
                          {"device_os", "linux"},
                          {"device_hostname", "h"},
                          {"app_version", "0.3.0"}}
                         .dump(),
                     {}, false);
  ASSERT_EQ(paired.status, 201);
  token = paired.json()["data"]["token"];
  auto tree = get("/api/v2/files/folders").json()["data"];
  // A lower bound, so more demo folders can be added without a change here.
  EXPECT_GE(tree.size(), 3u);
  EXPECT_TRUE(svc.find("Dokumente/Willkommen.txt"));
  auto plan = svc.item(*svc.find("Geteilt/Plan.docx"));
  // Both the item and its lock are checked first, because the next line reads through them.
  ASSERT_TRUE(plan && plan->lock);
  EXPECT_EQ(plan->lock->locked_by.id, kOtherUser);
}

TEST(FakeServiceLife, StartsOnEphemeralPortsAndStopsTwice) {
  FakeService a;
  FakeService b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.base_url(), "http://127.0.0.1:" + std::to_string(a.port()) + "/");
  EXPECT_FALSE(a.start());  // already running
  // Asks for a port that is in use: start then reports false and does not throw.
  Options taken;
  taken.port = a.port();
  FakeService c(taken);
  EXPECT_FALSE(c.start());
  a.stop();
  // A second stop must do no harm.
  a.stop();
  EXPECT_FALSE(a.running());
}

}  // namespace
}  // namespace ovra_fake::testing
