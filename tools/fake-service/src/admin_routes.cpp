// The control routes under "/_fake/": the C++ control surface for the standalone program.
// Handlers run with the model's mutex held (see Impl::admin_route); refusals of the model come
// back with the API's own status and body.
#include <stdexcept>

#include "demo.h"
#include "impl.h"

namespace ovra_fake {
namespace {

// Throws instead of returning an error, so handlers can read keys straight away. Valid JSON that
// is no object, such as [1], is refused like a body that does not parse.
Json body_of(const httplib::Request& req) {
  auto body = parse_body(req.body);
  if (!body || !body->is_object()) throw std::invalid_argument("the body must be a JSON object");
  return *body;
}

// The fallback applies only when the key is absent; a null or a text under "user_id" throws.
// Changes to the tree default to the other user, while tokens, pairing codes and web sessions pass
// kAccountUser.
int64_t user_of(const Json& body, int64_t fallback = kOtherUser) {
  return body.value("user_id", fallback);
}

// Hands the id back so that the check can sit inside the argument list, before a device or web
// session is made for that user.
int64_t known_user(const State& state, int64_t id) {
  if (!state.find_user(id)) throw std::invalid_argument("unknown user " + std::to_string(id));
  return id;
}

// Absent and null give the same answer. A caller that must tell them apart checks contains()
// first, as the folder PATCH does with "parent_ulid".
std::optional<std::string> opt_string(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// "content" wins when both keys are given. "size" lets a caller ask for a large file without
// sending its bytes; the seed, 7 by default, is passed on to the generator.
std::shared_ptr<const std::string> content_of(const Json& body) {
  if (body.contains("content")) {
    return std::make_shared<const std::string>(body["content"].get<std::string>());
  }
  if (body.contains("size")) {
    return std::make_shared<const std::string>(
        generated_content(body["size"].get<int64_t>(), body.value("seed", 7u)));
  }
  throw std::invalid_argument("give content (text) or size (bytes)");
}

Reply ok(Json data) { return json_reply(200, Json{{"data", std::move(data)}}); }

// A key left out keeps that effect off, so {"status": 503} gives a plain refusal. A key with the
// wrong type throws before any rule is stored.
Fault fault_of(const Json& b) {
  Fault f;
  f.status = b.value("status", 0);
  f.body = b.value("body", std::string());
  if (b.contains("retry_after")) {
    const auto& r = b["retry_after"];
    // A number is turned into text, 30 into "30"; a string is passed on unchanged, so a test can
    // also send a date or a malformed value.
    f.retry_after = r.is_string() ? r.get<std::string>() : std::to_string(r.get<int64_t>());
  }
  f.delay = std::chrono::milliseconds(b.value("delay_ms", int64_t{0}));
  f.hang = b.value("hang", false);
  // Set only when the key is present, because 0 is a real value: drop the connection before the
  // first body byte.
  if (b.contains("cut_body_after")) f.cut_body_after = b["cut_body_after"].get<std::size_t>();
  f.slow_chunk_bytes = b.value("slow_chunk_bytes", std::size_t{0});
  f.slow_chunk_delay = std::chrono::milliseconds(b.value("slow_chunk_delay_ms", int64_t{0}));
  f.wrong_digest = b.value("wrong_digest", false);
  f.ignore_range = b.value("ignore_range", false);
  f.lost_cursor = b.value("lost_cursor", false);
  return f;
}

// Headers are listed as pairs, so order and repeats survive. Parameters become an object, where a
// repeated name keeps just its last value. Of the body only the size is given.
Json request_json(const RecordedRequest& r) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
  Json params = Json::object();
  for (const auto& [k, v] : r.params) params[k] = v;
  return Json{{"method", r.method}, {"path", r.path},           {"params", std::move(params)},
              {"headers", headers}, {"body_size", r.body_size}, {"status", r.status}};
}

}  // namespace

// Handlers get the model through call.state. Those for faults, hangs and the request log capture
// this instead, since that data belongs to Impl; they take no lock because the mutex is already
// held, and locking it again would deadlock.
void FakeService::Impl::register_admin_routes() {
  // Matches one path segment, read as req.matches[1]. As it stops at "/", the pattern for an item
  // does not also take in ".../lock" or ".../content".
  const std::string kId = "([^/]+)";
  // Handlers capture this by value: they run long after this function has returned, when a
  // reference to it would dangle.
  auto refused = [](const ApiFailure& f) { return failure_reply(f); };

  admin_route("GET", "/_fake/state",
              [](const httplib::Request&, Call& call) { return ok(call.state.dump()); });
  admin_route("POST", "/_fake/users", [](const httplib::Request& req, Call& call) {
    auto a = call.state.add_user(body_of(req).value("name", std::string("User")));
    return ok(Json{{"id", a.id}, {"name", a.name}});
  });
  admin_route("POST", "/_fake/pairing-codes", [](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    call.state.add_pairing_code(b.at("code").get<std::string>(), user_of(b, kAccountUser));
    return ok(Json::object());
  });
  admin_route("POST", "/_fake/tokens", [](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    std::vector<std::string> scopes = {"files:read", "files:write", "files:lock"};
    if (b.contains("scopes")) scopes = b["scopes"].get<std::vector<std::string>>();
    auto [token, device] =
        call.state.register_device(known_user(call.state, user_of(b, kAccountUser)), "test-device",
                                   "linux", std::nullopt, scopes);
    return ok(Json{{"token", token}, {"device", call.state.device_json(*device)}});
  });
  admin_route("DELETE", "/_fake/tokens", [](const httplib::Request&, Call& call) {
    call.state.revoke_all();
    return no_content();
  });

  admin_route("POST", "/_fake/folders", [refused](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    auto f = call.state.create_folder(b.at("name").get<std::string>(), opt_string(b, "parent_ulid"),
                                      user_of(b), b.value("system_generated", false),
                                      b.value("private", false));
    return f ? ok(call.state.folder_json(**f)) : refused(f.error());
  });
  admin_route("PATCH", "/_fake/folders/" + kId, [refused](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    // Two levels, for three cases: {"name": "B"} leaves the outer one empty and the parent alone,
    // {"parent_ulid": null} sets the outer with an empty inner and means the top level, and a ULID
    // names the new parent.
    std::optional<std::optional<std::string>> parent;
    if (b.contains("parent_ulid")) parent = opt_string(b, "parent_ulid");
    auto f =
        call.state.update_folder(req.matches[1], opt_string(b, "name"), parent, user_of(b), false);
    return f ? ok(call.state.folder_json(**f)) : refused(f.error());
  });
  admin_route("DELETE", "/_fake/folders/" + kId,
              [refused](const httplib::Request& req, Call& call) {
                // No body is read for a delete, so the actor is fixed to the other user.
                auto done = call.state.delete_folder(req.matches[1], kOtherUser);
                return done ? no_content() : refused(done.error());
              });

  admin_route("POST", "/_fake/items", [refused](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    // The arguments are evaluated before the call, so a missing key or missing content throws
    // while the model is still unchanged.
    auto it = call.state.create_item(b.at("folder_ulid").get<std::string>(),
                                     b.at("name").get<std::string>(), content_of(b), user_of(b),
                                     opt_string(b, "comment"));
    return it ? ok(call.state.item_json(**it, 0)) : refused(it.error());
  });
  admin_route("PUT", "/_fake/items/" + kId + "/content",
              [refused](const httplib::Request& req, Call& call) {
                auto b = body_of(req);
                auto v = call.state.add_version(req.matches[1], content_of(b), user_of(b),
                                                opt_string(b, "comment"));
                if (!v) return refused(v.error());
                // add_version gives back the version, not the item, so the item is looked up for
                // the answer. The pointer cannot be null here: an unknown ULID was refused above.
                return ok(call.state.item_json(*call.state.item(req.matches[1]), 0));
              });
  admin_route("PATCH", "/_fake/items/" + kId, [refused](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    auto it = call.state.update_item(req.matches[1], opt_string(b, "name"),
                                     opt_string(b, "folder_ulid"), user_of(b), false);
    return it ? ok(call.state.item_json(**it, 0)) : refused(it.error());
  });
  admin_route("DELETE", "/_fake/items/" + kId, [refused](const httplib::Request& req, Call& call) {
    auto done = call.state.delete_item(req.matches[1], kOtherUser, false);
    return done ? no_content() : refused(done.error());
  });
  admin_route(
      "POST", "/_fake/items/" + kId + "/lock", [refused](const httplib::Request& req, Call& call) {
        auto b = body_of(req);
        // Drops a lock that someone else holds, so that the call below can hand it to the user
        // asked for. An unknown ULID gives null here and is left for lock_item to refuse.
        if (Item* it = call.state.item(req.matches[1])) it->lock.reset();
        auto l =
            call.state.lock_item(req.matches[1], user_of(b), b.value("ttl_seconds", int64_t{900}));
        if (!l) return refused(l.error());
        return ok(call.state.lock_json(*call.state.item(req.matches[1]), *l, 0));
      });
  admin_route("DELETE", "/_fake/items/" + kId + "/lock",
              [refused](const httplib::Request& req, Call& call) {
                // Takes no user from the request; the lock goes whoever holds it.
                auto done = call.state.unlock_item(req.matches[1], 0, true);
                return done ? no_content() : refused(done.error());
              });
  admin_route("POST", "/_fake/demo", [](const httplib::Request&, Call& call) {
    // The qualification is needed: Impl is nested in FakeService, so the bare name would find the
    // member FakeService::seed_demo, not the free function that takes the state.
    ovra_fake::seed_demo(call.state);
    return ok(Json::object());
  });

  admin_route("POST", "/_fake/faults", [this](const httplib::Request& req, Call&) {
    auto b = body_of(req);
    // Absent method and path stay empty and match every request, so a rule without them hits
    // whatever comes next, once by default.
    FaultRule rule{b.value("method", std::string()), b.value("path", std::string()),
                   b.value("times", 1), fault_of(b), b.value("skip", 0)};
    // Read before the rule is moved away. With times 0, which means until cleared, this starts at
    // 0 too, so a remaining count of 0 does not by itself mean a used-up rule.
    int remaining = rule.times;
    faults.push_back(ActiveRule{std::move(rule), remaining});
    return ok(Json::object());
  });
  admin_route("DELETE", "/_fake/faults", [this](const httplib::Request&, Call&) {
    // The rules go first, then the waiting requests are woken. The number is raised before
    // notify_all, so a woken request finds it changed.
    faults.clear();
    ++hang_generation;
    cv.notify_all();
    return no_content();
  });
  admin_route("POST", "/_fake/hangs/release", [this](const httplib::Request&, Call&) {
    // A counter, not a flag, so that a release reaches the requests hanging now and does not stay
    // on for later ones. The rules are kept: the next match hangs again.
    ++hang_generation;
    cv.notify_all();
    return no_content();
  });
  admin_route("POST", "/_fake/cursors/lose", [](const httplib::Request&, Call& call) {
    call.state.lose_cursors();
    // Returns the head after the loss, a cursor from which a caller can go on reading.
    return ok(Json{{"cursor", call.state.head()}});
  });
  admin_route("PUT", "/_fake/history-limit", [](const httplib::Request& req, Call& call) {
    call.state.set_history_limit(body_of(req).at("events").get<std::size_t>());
    return no_content();
  });
  admin_route("GET", "/_fake/requests", [this](const httplib::Request&, Call&) {
    Json out = Json::array();
    for (const auto& r : log) out.push_back(request_json(r));
    return ok(std::move(out));
  });
  admin_route("DELETE", "/_fake/requests", [this](const httplib::Request&, Call&) {
    // Counts the entries dropped, so log_base plus a position in the log keeps naming the same
    // request: after 5 entries are cleared, the next one is still number 5. It must be added
    // before clear(), which makes the size 0.
    log_base += log.size();
    log.clear();
    return no_content();
  });
  admin_route("POST", "/_fake/clock/advance", [](const httplib::Request& req, Call& call) {
    call.state.advance_clock(std::chrono::seconds(body_of(req).at("seconds").get<int64_t>()));
    return no_content();
  });
  admin_route("PUT", "/_fake/uploads/settings", [](const httplib::Request& req, Call& call) {
    auto b = body_of(req);
    // Only the keys that are present change a setting, so one can be set without resetting the
    // others.
    if (b.contains("merge_polls")) call.state.merge_polls = b["merge_polls"].get<int>();
    if (b.contains("chunk_size")) call.state.forced_chunk_size = b["chunk_size"].get<int64_t>();
    // An explicit null takes back a failure that was set but not yet used, because opt_string
    // turns it into an empty optional.
    if (b.contains("fail_next_merge"))
      call.state.fail_next_merge = opt_string(b, "fail_next_merge");
    return no_content();
  });
  admin_route("PUT", "/_fake/sync-token", [](const httplib::Request& req, Call& call) {
    call.state.sync_token_enabled = body_of(req).at("enabled").get<bool>();
    return no_content();
  });
  admin_route("POST", "/_fake/web-sessions", [](const httplib::Request& req, Call& call) {
    auto [id, s] =
        call.state.new_web_session(known_user(call.state, user_of(body_of(req), kAccountUser)));
    // The cookie is given with its name, ready to be sent as a Cookie header value.
    return ok(Json{{"cookie", "ovra_fake_session=" + id}, {"csrf_token", s->csrf}});
  });
  admin_route("DELETE", "/_fake/web-sessions", [](const httplib::Request&, Call& call) {
    call.state.expire_web_sessions();
    return no_content();
  });
}

}  // namespace ovra_fake
