// Bearer tokens, pairing, web login and the web app's sync-token request.
#include <gmock/gmock.h>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

// Exercises the ways to get and lose access, over HTTP against a running service, while svc sets
// up codes, tokens and sessions directly. The fixture's token is the bearer that its request
// helpers send by default, so a test assigns a new one to it to use that token in later calls.
// Requests with auth set to false carry just the headers given, which keeps the fixture's own
// token from hiding a refusal. Many tests first show that a request works, then change one thing
// and expect the refusal.
class AuthTest : public FakeServiceTest {
 protected:
  // Sent without the fixture's bearer, since a device that pairs does not have a token yet.
  Answer pair(const Json& body) {
    return call("POST", "/api/v2/devices/pair", body.dump(), {}, /*auth=*/false);
  }
  // A complete body, so that a test can spoil one field and know what the refusal is about.
  static Json pair_body(const std::string& code) {
    return Json{{"code", code},
                {"device_os", "linux"},
                {"device_hostname", "desk"},
                {"app_version", "0.3.0"}};
  }
};

TEST_F(AuthTest, MissingOrUnknownTokensGet401OnEveryRoute) {
  const char* paths[] = {"/api/v2/files/folders", "/api/v2/sync/cursor",
                         "/api/v2/sync/changes?since=0", "/api/v2/files/items/x"};
  // The four requests differ in the credentials: none, an unknown token, a valid token under the
  // wrong scheme, and the right scheme with an empty token. The Basic case shows that the scheme
  // counts, not just the token.
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("GET", path, {}, {}, /*auth=*/false).status, 401);
    EXPECT_EQ(call("GET", path, {}, {{"Authorization", "Bearer wrong"}}, false).status, 401);
    EXPECT_EQ(call("GET", path, {}, {{"Authorization", "Basic " + token}}, false).status, 401);
    EXPECT_EQ(call("GET", path, {}, {{"Authorization", "Bearer "}}, false).status, 401);
  }
  // Shows that the token was good until now, so the 401 that follows comes from the revocation.
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
  svc.revoke_token(token);
  auto a = get("/api/v2/sync/cursor");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.json()["message"], "Unauthenticated.");
  EXPECT_EQ(a.json()["error"], "unauthenticated");
  EXPECT_EQ(a.header("WWW-Authenticate"), "Bearer");
}

// A restarted service takes back the tokens it had given: they work again, and the list of live
// tokens names them with their users, without the revoked ones.
TEST_F(AuthTest, AcceptedTokensWorkAndLiveTokensListThem) {
  // Puts the token into the header itself and turns the fixture's bearer off, so the status speaks
  // for the token passed in.
  const auto bearer = [&](const std::string& t) {
    return call("GET", "/api/v2/sync/cursor", {}, {{"Authorization", "Bearer " + t}}, false);
  };
  EXPECT_EQ(bearer("kept-from-before").status, 401);
  svc.accept_token("kept-from-before");
  EXPECT_EQ(bearer("kept-from-before").status, 200);
  svc.accept_token("kept-from-before");  // known already: still one device
  const std::string other = svc.issue_token(kOtherUser);
  svc.revoke_token(token);
  svc.accept_token(token);  // a revoked token stays revoked
  EXPECT_EQ(bearer(token).status, 401);

  // The match is exact apart from order: the fixture's revoked token must be absent and the token
  // accepted twice must appear once. It belongs to user 1, though no user was named when it was
  // accepted.
  EXPECT_THAT(svc.live_tokens(), ::testing::UnorderedElementsAre(
                                     std::pair<std::string, int64_t>{"kept-from-before", 1},
                                     std::pair<std::string, int64_t>{other, kOtherUser}));
  // An unknown user or an empty token is refused with an exception, not skipped silently.
  EXPECT_THROW(svc.accept_token("t", 99), std::invalid_argument);
  EXPECT_THROW(svc.accept_token(""), std::invalid_argument);
}

TEST_F(AuthTest, ScopesLimitWhatATokenMayDo) {
  // From here on the requests use a read-only token. The folder and item are made through svc,
  // outside the HTTP scope checks.
  token = svc.issue_token(kAccountUser, {"files:read"});
  auto f = svc.create_folder("A");
  auto it = svc.create_item(f, "x", "x");
  EXPECT_EQ(get("/api/v2/files/items/" + it).status, 200);
  // The answer is 403, not 401: the token is known, but its scopes do not cover a rename or a
  // lock.
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + it, Json{{"name", "y"}}).status, 403);
  EXPECT_EQ(
      send_json("POST", "/api/v2/files/items/" + it + "/lock", Json{{"ttl_seconds", 5}}).status,
      403);
}

TEST_F(AuthTest, PairingCodeGivesAWorkingTokenOnce) {
  svc.set_pairing_code("ABCD-1234");
  auto a = pair(pair_body("abcd-1234"));  // letter case does not matter
  ASSERT_EQ(a.status, 201);
  auto data = a.json()["data"];
  std::string new_token = data["token"];
  EXPECT_EQ(data["device"]["device_os"], "linux");
  EXPECT_EQ(data["device"]["device_hostname"], "desk");
  EXPECT_EQ(data["device"]["app_version"], "0.3.0");
  EXPECT_TRUE(data["device"]["id"].is_string());
  EXPECT_THAT(data["device"]["scopes"].get<std::vector<std::string>>(),
              ::testing::ElementsAre("files:read", "files:write", "files:lock"));
  // The pairing request names no user, and the device is given to the account user.
  EXPECT_EQ(svc.device_of(new_token).user_id, kAccountUser);

  token = new_token;
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);
  EXPECT_EQ(pair(pair_body("ABCD-1234")).status, 422);  // used up
}

// The refused attempts must not use up the code: "GOOD" still has to give 201 at the end of the
// test.
TEST_F(AuthTest, PairingRefusals) {
  svc.set_pairing_code("GOOD");
  auto wrong = pair(pair_body("BAD"));
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.json()["error"], "invalid_code");
  EXPECT_TRUE(wrong.json()["message"].is_string());
  EXPECT_EQ(pair(pair_body("")).status, 422);
  // Trimming the typed code is the client's job.
  EXPECT_EQ(pair(pair_body(" GOOD")).status, 422);
  EXPECT_EQ(pair(pair_body("GOOD\n")).status, 422);
  EXPECT_EQ(pair(Json{{"code", "GOOD"}}).status, 422);
  auto without_version = pair_body("GOOD");
  without_version.erase("app_version");
  EXPECT_EQ(pair(without_version).status, 422);
  EXPECT_EQ(pair(Json{{"code", 5}, {"device_os", "l"}, {"device_hostname", "h"}}).status, 422);
  // Broken JSON gets 400. The next request has a valid body under a form content type and gets
  // 415, so the declared type is checked as well.
  EXPECT_EQ(call("POST", "/api/v2/devices/pair", "{", {}, false).status, 400);
  EXPECT_EQ(call("POST", "/api/v2/devices/pair", pair_body("GOOD").dump(), {}, false,
                 "application/x-www-form-urlencoded")
                .status,
            415);
  // An empty host name is a name all the same.
  auto ok = pair(Json{
      {"code", "GOOD"}, {"device_os", "linux"}, {"device_hostname", ""}, {"app_version", "0.3.0"}});
  EXPECT_EQ(ok.status, 201);
  // The empty host name is kept as sent; only the display name falls back to a default.
  EXPECT_EQ(ok.json()["data"]["device"]["device_hostname"], "");
  EXPECT_EQ(ok.json()["data"]["device"]["name"], "Unnamed device");
}

TEST_F(AuthTest, WebLoginLinkSignsInOnce) {
  auto r = send_json("POST", "/api/v2/devices/web-login", Json{{"redirect", nullptr}});
  ASSERT_EQ(r.status, 200);
  std::string url = r.json()["data"]["login_url"];
  EXPECT_TRUE(r.json()["data"]["expires_at"].is_string());
  ASSERT_TRUE(url.starts_with(svc.base_url() + "web/login/"));
  std::string path = "/" + url.substr(svc.base_url().size());

  // The link alone signs the visitor in; neither a bearer nor a cookie goes with it. The null
  // redirect leads to "/".
  auto first = call("GET", path, {}, {}, false);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("Location"), "/");
  std::string cookie = first.header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("ovra_fake_session="));
  EXPECT_THAT(cookie, ::testing::HasSubstr("HttpOnly"));
  // Only the part before the first ';' goes back: the rest of Set-Cookie is attributes, which do
  // not belong in a Cookie header.
  auto page = call("GET", "/", {}, {{"Cookie", cookie.substr(0, cookie.find(';'))}}, false);
  EXPECT_THAT(page.body, ::testing::HasSubstr("data-zelto-screen=\"app\""));
  EXPECT_EQ(call("GET", path, {}, {}, false).status, 403);  // one use only

  auto timed = send_json("POST", "/api/v2/devices/web-login", Json{{"redirect", "/files?x=1"}});
  std::string late =
      "/" + timed.json()["data"]["login_url"].get<std::string>().substr(svc.base_url().size());
  // Moves the service's own clock, so the link expires without any waiting. It was never used, so
  // the 403 is due to its age.
  svc.advance_clock(std::chrono::minutes(6));
  EXPECT_EQ(call("GET", late, {}, {}, false).status, 403);
  EXPECT_EQ(call("POST", "/api/v2/devices/web-login", "{}", {}, false).status, 401);
  // The key is always sent; null, not left out, when there is nowhere to return to.
  auto without_key = call("POST", "/api/v2/devices/web-login", "{}");
  EXPECT_EQ(without_key.status, 422);
  EXPECT_EQ(without_key.json()["errors"].begin().key(), "redirect");
}

TEST_F(AuthTest, WebLoginRedirectMustStayOnTheService) {
  // A browser reads "//host" and "/\host" as another host, so a leading slash alone does not make
  // a target local. A full URL under the service's own base is accepted and reduced to its path,
  // as "/files/1" shows.
  struct Case {
    Json redirect;
    int status;
    std::string location;
  } cases[] = {
      {"/files", 200, "/files"},
      {svc.base_url() + "files/1", 200, "/files/1"},
      {"https://evil.example/", 422, ""},
      {"//evil.example/", 422, ""},
      {"/\\evil.example", 422, ""},
      {"files", 422, ""},
      {42, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect.dump());
    auto r = send_json("POST", "/api/v2/devices/web-login", Json{{"redirect", c.redirect}});
    // A bad target is refused when the link is asked for, so no link that leads elsewhere comes
    // into being.
    ASSERT_EQ(r.status, c.status);
    if (c.status != 200) continue;
    auto url = r.json()["data"]["login_url"].get<std::string>();
    auto hop = call("GET", "/" + url.substr(svc.base_url().size()), {}, {}, false);
    EXPECT_EQ(hop.header("Location"), c.location);
  }
}

TEST_F(AuthTest, SyncTokenNeedsASignedInSessionAndItsCsrfToken) {
  Json body{{"device_os", "linux"}, {"device_hostname", "desk"}, {"app_version", "0.3.0"}};
  auto session = svc.create_web_session();
  // The body stays the same in each call, so a different status comes from the headers or from the
  // service's settings.
  auto ask = [&](httplib::Headers h) {
    return call("POST", "/api/v2/devices/sync-token", body.dump(), std::move(h), false);
  };
  EXPECT_EQ(ask({}).status, 419);
  // The cookie alone is not enough, because a browser attaches it by itself; the token shows that
  // the caller could read the page.
  EXPECT_EQ(ask({{"Cookie", session.cookie}}).status, 419);
  EXPECT_EQ(ask({{"Cookie", session.cookie}, {"X-CSRF-TOKEN", "forged"}}).status, 419);

  auto ok = ask({{"Cookie", session.cookie}, {"X-CSRF-TOKEN", session.csrf_token}});
  ASSERT_EQ(ok.status, 201);
  auto data = ok.json()["data"];
  token = data["token"];
  EXPECT_EQ(data["device"]["device_hostname"], "desk");
  EXPECT_EQ(data["device"]["scopes"].size(), 3u);
  EXPECT_EQ(get("/api/v2/sync/cursor").status, 200);

  auto without_version = body;
  without_version.erase("app_version");
  EXPECT_EQ(call("POST", "/api/v2/devices/sync-token", without_version.dump(),
                 {{"Cookie", session.cookie}, {"X-CSRF-TOKEN", session.csrf_token}}, false)
                .status,
            422);

  svc.set_sync_token_enabled(false);
  EXPECT_EQ(ask({{"Cookie", session.cookie}, {"X-CSRF-TOKEN", session.csrf_token}}).status, 403);
  svc.set_sync_token_enabled(true);
  // Both headers are the ones that worked before. After expiry the answer is 419, as for a session
  // that never existed, not the 401 that a guest gets.
  svc.expire_web_sessions();
  EXPECT_EQ(ask({{"Cookie", session.cookie}, {"X-CSRF-TOKEN", session.csrf_token}}).status, 419);
}

TEST_F(AuthTest, GuestPageShowsTheLoginScreenAndSyncTokenSays401) {
  auto page = call("GET", "/", {}, {}, false);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, ::testing::HasSubstr("data-zelto-screen=\"login\""));
  std::string cookie = page.header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto marker = std::string("name=\"csrf-token\" content=\"");
  auto at = page.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Relies on a token of 40 characters that HTML escaping leaves unchanged. With another length
  // the slice would be wrong and the next request would give 419 in place of 401.
  std::string csrf = page.body.substr(at + marker.size(), 40);
  // The empty object lacks the required keys, but the missing user is noticed before the body is
  // read.
  auto r = call("POST", "/api/v2/devices/sync-token", "{}",
                {{"Cookie", cookie}, {"X-CSRF-TOKEN", csrf}}, false);
  EXPECT_EQ(r.status, 401);

  // Signing in through the form gives a new session that is signed in.
  auto login = call("POST", "/login", "_token=" + csrf + "&user_id=1", {{"Cookie", cookie}}, false,
                    "application/x-www-form-urlencoded");
  ASSERT_EQ(login.status, 302);
  std::string signed_in = login.header("Set-Cookie");
  // The id must change at sign-in, so the guest's cookie does not become a signed-in one.
  EXPECT_NE(signed_in.substr(0, signed_in.find(';')), cookie);
  EXPECT_EQ(call("POST", "/login", "_token=wrong", {{"Cookie", cookie}}, false,
                 "application/x-www-form-urlencoded")
                .status,
            419);
}

}  // namespace
}  // namespace ovra_fake::testing
