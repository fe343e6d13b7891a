// A stand-in for the service's web app: a sign-in page, an app page, one-time sign-in links and
// the sync-token request that the app page makes from a signed-in session.
#include "impl.h"
#include "util.h"

namespace ovra_fake {
namespace {

// Serves the browser side of the fake: a handler finds its session through the id in the request's
// cookie and works on the session object kept in the shared State. Pages give the session's CSRF
// token to the client in a meta tag and in the form, and the POST handlers compare it with the
// stored one before they act. A visitor without a known session first gets a guest session, so
// there is a token to post back. A sign-in by form or link then makes a separate session that has
// a user, which the sync-token route requires.
constexpr std::string_view kCookie = "ovra_fake_session";

// Takes the first pair with the right name: "a=1; ovra_fake_session=abc" gives "abc". An empty
// value comes back as an empty string, not as nullopt, and then fails or passes the session lookup
// like any other id.
std::optional<std::string> session_cookie(const httplib::Request& req) {
  std::string value = req.get_header_value("Cookie");
  std::string_view header = value;
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = header.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    // The '=' must follow the name directly, or a cookie such as "ovra_fake_session2" would match
    // too. The size test has to come first, since indexing a string_view does not check its
    // bounds.
    if (pair.starts_with(kCookie) && pair.size() > kCookie.size() && pair[kCookie.size()] == '=') {
      return std::string(pair.substr(kCookie.size() + 1));
    }
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string set_cookie(const std::string& id) {
  return std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Lax";
}

// Single quotes pass unchanged, so the result fits element text and double-quoted attributes, not
// single-quoted ones.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only csrf is escaped here. The screen name and main go in as raw HTML, so a caller must escape
// any data it puts into them.
Reply page(const std::string& screen, const std::string& csrf, const std::string& main) {
  Reply r;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html>\n<html data-zelto-screen=\"" + screen +
           "\"><head><meta charset=\"utf-8\"><meta name=\"csrf-token\" content=\"" +
           html_escape(csrf) + "\"><title>Fake service</title></head><body>" + main +
           "</body></html>\n";
  return r;
}

// The caller's session, or a new guest session announced with Set-Cookie.
std::pair<WebSessionState*, std::optional<std::string>> session_for(const httplib::Request& req,
                                                                    State& state) {
  if (auto id = session_cookie(req)) {
    // An id that the state does not know is treated like a missing cookie. An empty second value
    // tells the caller that the client already holds the right cookie.
    if (WebSessionState* s = state.web_session(*id)) return {s, std::nullopt};
  }
  auto [id, s] = state.new_web_session(std::nullopt);
  return {s, id};
}

// With "autosubmit" in the query, the page signs in by itself as a user's click would (tests and
// unattended demo runs).
Reply login_page(const WebSessionState& s, bool autosubmit = false) {
  // The script submits the first form in the document, so the sign-in form has to stay the first.
  // Waiting for the load event makes sure that the form exists.
  std::string script =
      autosubmit ? "<script>addEventListener('load', () => document.forms[0].submit());</script>"
                 : "";
  return page("login", s.csrf,
              "<h1>Sign in</h1><form method=\"post\" action=\"/login\"><input type=\"hidden\" "
              "name=\"_token\" value=\"" +
                  html_escape(s.csrf) +
                  "\"><input name=\"user_id\" value=\"1\"><button>Sign in</button></form>" +
                  script);
}

Reply redirect_to(const std::string& target) {
  Reply r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", target);
  return r;
}

}  // namespace

// The routes ask for no bearer token because a browser brings a cookie instead; handlers that need
// a session check it themselves.
void FakeService::Impl::register_web_routes() {
  route("GET", "/", Auth::kNone, "", [](const httplib::Request& req, Call& call) {
    auto [s, fresh] = session_for(req, call.state);
    Reply r;
    if (s->user) {
      auto name = call.state.actor(*s->user).name;
      r = page("app", s->csrf, "<h1>Files of " + html_escape(name) + "</h1>");
    } else {
      r = login_page(*s);
    }
    // The new id has to reach the client, or the token in this page would belong to a session that
    // the client cannot name when it posts.
    if (fresh) r.headers.emplace_back("Set-Cookie", set_cookie(*fresh));
    return r;
  });
  // The sign-in page, under both of the addresses a client may use for it.
  for (const char* path : {"/login", "/signin"}) {
    route("GET", path, Auth::kNone, "", [](const httplib::Request& req, Call& call) {
      auto [s, fresh] = session_for(req, call.state);
      // A signed-in session is sent on even with "autosubmit", so the form is not submitted again.
      Reply r = s->user ? redirect_to("/") : login_page(*s, req.has_param("autosubmit"));
      if (fresh) r.headers.emplace_back("Set-Cookie", set_cookie(*fresh));
      return r;
    });
  }
  // A password-less sign-in as any user: the fake serves loopback only.
  route("POST", "/login", Auth::kNone, "", [](const httplib::Request& req, Call& call) {
    // No guest session is made here: a caller without a known session cannot hold a matching token
    // and gets 419.
    auto id = session_cookie(req);
    WebSessionState* s = id ? call.state.web_session(*id) : nullptr;
    if (!s || req.get_param_value("_token") != s->csrf) {
      return failure_reply(failure(419, "CSRF token mismatch.", "csrf_mismatch"));
    }
    int64_t user = kAccountUser;
    if (req.has_param("user_id")) {
      try {
        // stoll reads leading digits, so "12x" means user 12. Text without a number, or a number
        // out of range, throws and becomes user 0, which goes through the same lookup below.
        user = std::stoll(req.get_param_value("user_id"));
      } catch (const std::exception&) {
        user = 0;
      }
    }
    if (!call.state.find_user(user)) return failure_reply(failure(422, "unknown user"));
    // A new session id at sign-in, so a session id planted before cannot be ridden.
    auto [new_id, fresh] = call.state.new_web_session(user);
    (void)fresh;
    Reply r = redirect_to("/");
    r.headers.emplace_back("Set-Cookie", set_cookie(new_id));
    return r;
  });
  route("GET", "/web/login/([^/]+)", Auth::kNone, "", [](const httplib::Request& req, Call& call) {
    LoginLink* link = call.state.login_link(req.matches[1]);
    // An unknown, used or expired link gets the same page. A link whose expiry equals the current
    // time has expired already.
    if (!link || link->used || link->expires_at <= call.state.now()) {
      Reply r = page("login", "", "<h1>This sign-in link is invalid or has expired.</h1>");
      r.status = 403;
      return r;
    }
    // The link is spent before the answer goes out, so it stays spent even if the client never
    // receives the redirect.
    link->used = true;
    auto [id, s] = call.state.new_web_session(link->user);
    (void)s;
    Reply r = redirect_to(link->redirect);
    r.headers.emplace_back("Set-Cookie", set_cookie(id));
    return r;
  });
  route("POST", "/api/v2/devices/sync-token", Auth::kNone, "",
        [](const httplib::Request& req, Call& call) {
          auto id = session_cookie(req);
          WebSessionState* s = id ? call.state.web_session(*id) : nullptr;
          std::string csrf = req.get_header_value("X-CSRF-TOKEN");
          // A missing header reads as an empty string, which is refused before any comparison. A
          // guest with the right token passes this check and gets 401 from the next one.
          if (!s || csrf.empty() || csrf != s->csrf) {
            return failure_reply(failure(419, "CSRF token mismatch.", "csrf_mismatch"));
          }
          if (!s->user) return failure_reply(failure(401, "Unauthenticated.", "unauthenticated"));
          if (!call.state.sync_token_enabled) {
            return failure_reply(
                failure(403, "device pairing is switched off for this tenant", "forbidden"));
          }
          auto body = read_json(req);
          if (!body) return body.error();
          if (!body->is_object()) {
            return failure_reply(failure(400, "the body must be a JSON object", "bad_json"));
          }
          // Checking stops at the first bad key, so the errors object names one field. Empty
          // strings pass.
          for (const char* key : {"device_os", "device_hostname", "app_version"}) {
            auto it = body->find(key);
            if (it == body->end() || !it->is_string()) {
              auto f = failure(422, std::string(key) + " must be a string", "validation_failed");
              f.body["errors"][key] = Json::array({std::string(key) + " must be a string"});
              return failure_reply(f);
            }
          }
          auto version = (*body)["app_version"].get<std::string>();
          auto [token, device] =
              call.state.register_device(*s->user, (*body)["device_hostname"].get<std::string>(),
                                         (*body)["device_os"].get<std::string>(), version,
                                         {"files:read", "files:write", "files:lock"});
          return json_reply(
              201,
              Json{{"data", Json{{"token", token}, {"device", call.state.device_json(*device)}}}});
        });
}

}  // namespace ovra_fake
