// The request path shared by every route: recording, faults, authentication and the writing of
// answers (streamed from memory in pieces, so that a transfer measures the client).
#include <algorithm>
#include <cstring>

#include "impl.h"
#include "util.h"

namespace ovra_fake {
namespace {

// One MiB (1048576 bytes). recorded keeps at most this much of a body, so large uploads do not
// fill the log; body_size still holds the full length.
constexpr std::size_t kLoggedBodyLimit = 1 << 20;
// Largest piece, 65536 bytes, that the content provider in write hands over at once when no fault
// sets its own size.
constexpr std::size_t kPiece = 64 * 1024;

bool glob_match(std::string_view glob, std::string_view text) {
  if (glob.empty()) return text.empty();
  // Tested before the single star, because "**" starts with '*' too and would otherwise be read as
  // two stars that both stop at a slash.
  if (glob.starts_with("**")) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_match(glob.substr(2), text.substr(i))) return true;
    }
    return false;
  }
  if (glob.front() == '*') {
    // The bound is inclusive, so the star can stand for nothing at all or for the whole rest of
    // the text.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_match(glob.substr(1), text.substr(i))) return true;
      // The try just made left the slash to the rest of the glob. Going on would let the star
      // swallow the slash and reach the next segment.
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  return !text.empty() && glob.front() == text.front() &&
         glob_match(glob.substr(1), text.substr(1));
}

std::string_view strip_slash(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// An empty rule method stands for any method; otherwise case does not matter.
bool method_matches(std::string_view rule, std::string_view method) {
  return rule.empty() || util::to_lower_ascii(rule) == util::to_lower_ascii(method);
}

// The scheme is compared exactly, with its case and one blank. A header that holds the prefix and
// nothing after it counts as no token, which is why the size test uses <=.
std::optional<std::string> bearer_token(const httplib::Request& req) {
  auto value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (value.size() <= kPrefix.size() || !std::string_view(value).starts_with(kPrefix)) {
    return std::nullopt;
  }
  return value.substr(kPrefix.size());
}

// Copies the request into a log entry without its status. serve fills that in later through
// record_status, and answer_unrouted before it appends the entry.
RecordedRequest recorded(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.params.insert(req.params.begin(), req.params.end());
  for (const auto& [k, v] : req.headers) {
    // Bookkeeping headers of the server itself, not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body.substr(0, kLoggedBodyLimit);
  rec.body_size = req.body.size();
  return rec;
}

// An empty scope means that the route asks for a valid token but no particular right.
bool has_scope(const Device& d, const std::string& scope) {
  return scope.empty() ||
         std::find(d.info.scopes.begin(), d.info.scopes.end(), scope) != d.info.scopes.end();
}

}  // namespace

// Leading slashes are dropped on both sides, so "v1/x" and "/v1/x" are the same rule. A glob that
// is empty or only slashes matches every path.
bool path_matches(std::string_view glob, std::string_view path) {
  glob = strip_slash(glob);
  path = strip_slash(path);
  return glob.empty() || glob_match(glob, path);
}

// Header names are compared without regard to case; of a repeated header the first in log order is
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto lower = util::to_lower_ascii(name);
  for (const auto& [k, v] : headers) {
    if (util::to_lower_ascii(k) == lower) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Reply json_reply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply failure_reply(const ApiFailure& f) { return json_reply(f.status, f.body); }

// The content type is cleared as there is no body to describe; write returns for a 204 before it
// sets any content.
Reply no_content() {
  Reply r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

// A blank body is read as an empty object, so handlers look for fields in the same way whether or
// not something was sent. Parsing runs with exceptions off and marks bad input as discarded, which
// becomes nullopt here.
std::optional<Json> parse_body(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A blank body needs no content type. Otherwise the type is checked before the text is parsed, so
// valid JSON sent under another type gets 415, not 400.
std::expected<Json, Reply> read_json(const httplib::Request& req) {
  bool blank = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank && !content_type_is(req, "application/json")) {
    return std::unexpected(failure_reply(
        failure(415, "the body must be sent as application/json", "unsupported_media_type")));
  }
  auto body = parse_body(req.body);
  if (!body) {
    return std::unexpected(failure_reply(failure(400, "the body is not valid JSON", "bad_json")));
  }
  return std::move(*body);
}

// Only the header is lowered, so media_type must be passed in lower case. "Application/JSON;
// charset=utf-8" is cut at the semicolon, trimmed, and compared as "application/json".
bool content_type_is(const httplib::Request& req, std::string_view media_type) {
  std::string value = util::to_lower_ascii(req.get_header_value("Content-Type"));
  std::string_view type = value;
  type = type.substr(0, type.find(';'));
  while (type.ends_with(' ') || type.ends_with('\t')) type.remove_suffix(1);
  while (type.starts_with(' ') || type.starts_with('\t')) type.remove_prefix(1);
  return type == media_type;
}

// serve and admin_route call this while they hold mu, so it must not take mu itself.
std::string FakeService::Impl::base_url() const {
  return "http://" + options.host + ":" + std::to_string(port.load()) + "/";
}

// Returns true if the whole time went by and false if the service began to stop. It takes mu, so
// the caller must not hold it; the wait itself releases mu, and other requests go on meanwhile.
bool FakeService::Impl::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stopping; });
  return !stopping;
}

// Binds a handler to its authentication rule and scope and sends each request through serve. The
// closure keeps a plain this pointer, so the Impl has to outlive the server's use of its routes.
void FakeService::Impl::route(const std::string& method, const std::string& pattern, Auth auth,
                              std::string scope, Handler handler) {
  auto fn = [this, auth, scope = std::move(scope), handler = std::move(handler)](
                const httplib::Request& req, httplib::Response& res) {
    serve(req, res, auth, scope, handler);
  };
  // The method has to be one of these five names in upper case; another value registers no route.
  if (method == "GET") server->Get(pattern, fn);
  if (method == "POST") server->Post(pattern, fn);
  if (method == "PUT") server->Put(pattern, fn);
  if (method == "PATCH") server->Patch(pattern, fn);
  if (method == "DELETE") server->Delete(pattern, fn);
}

void FakeService::Impl::serve(const httplib::Request& req, httplib::Response& res, Auth auth,
                              const std::string& scope, const Handler& handler) {
  // The server would cut a Range out of every answer by itself; the download route serves
  // ranges on its own terms, so the parsed ranges are dropped here (the header stays readable).
  // The request object is the server's own mutable one, handed to handlers as const.
  const_cast<httplib::Request&>(req).ranges.clear();

  // Position counted from the start of the whole log, not within the current container. With
  // log_base 10 and 3 entries the new one is number 13, and record_status finds it again even if
  // older entries have gone by then.
  std::size_t index = 0;
  std::optional<Fault> fault;
  // Taken with the log entry, so a release that follows the entry's appearance always frees it.
  uint64_t hang_seen = 0;
  {
    // The log entry and the choice of a fault share one lock, so concurrent requests use up the
    // faults in the order in which they are logged.
    std::lock_guard lock(mu);
    hang_seen = hang_generation;
    index = log_base + log.size();
    log.push_back(recorded(req));
    for (auto& active : faults) {
      // times 0 means that the rule never runs out. A used-up rule is passed over, so a later rule
      // can take the request.
      if (active.rule.times != 0 && active.remaining <= 0) continue;
      if (!method_matches(active.rule.method, req.method) ||
          !path_matches(active.rule.path, req.path)) {
        continue;
      }
      // A skipped request still ends the search, so no later rule applies to it. With skip 2 and
      // one use remaining, matching requests 1 and 2 get no fault, request 3 gets it, and request
      // 4 goes on to the later rules.
      if (active.skipped < active.rule.skip) {
        ++active.skipped;
        break;
      }
      if (active.rule.times != 0) --active.remaining;
      // Copied, because the rules may change once mu is released while this request still waits or
      // streams.
      fault = active.rule.fault;
      break;
    }
  }
  // The range is tested again, since the log may have been shortened while the request ran without
  // the lock.
  auto record_status = [&](int status) {
    std::lock_guard lock(mu);
    if (index >= log_base && index - log_base < log.size()) log[index - log_base].status = status;
  };

  // The delay runs before any check or handler and without mu. If the service stops meanwhile, the
  // request ends without an answer being written.
  if (fault && fault->delay.count() > 0 && !wait_for(fault->delay)) return;
  if (fault && fault->hang) {
    std::unique_lock lock(mu);
    // Any change of the generation frees the request, which then goes on to the rest of the fault
    // or to its normal answer.
    cv.wait(lock, [&] { return stopping || hang_generation != hang_seen; });
    if (stopping) return;
  }

  Reply reply;
  // An injected status or a lost cursor replaces the handler and the authentication, so the state
  // stays untouched.
  if (fault && fault->status != 0) {
    reply.status = fault->status;
    reply.body = fault->body.empty() ? Json{{"message", "injected fault"}}.dump() : fault->body;
    if (!reply.body.empty() && reply.body.front() != '{' && reply.body.front() != '[') {
      reply.content_type = "text/plain";
    }
  } else if (fault && fault->lost_cursor) {
    reply = failure_reply(
        failure(410, "the cursor is no longer valid; a full resync is required", "cursor_gone"));
  } else {
    // Held until the reply is built. Handlers therefore run one at a time, and the state and
    // device pointers in Call stay valid throughout.
    std::lock_guard lock(mu);
    Call call{state, nullptr, fault ? &*fault : nullptr, base_url()};
    bool allowed = true;
    if (auth == Auth::kBearer) {
      auto token = bearer_token(req);
      // A revoked token gives a null device just as an unknown one does, so both get the same 401.
      call.device = token ? state.device_for_token(*token) : nullptr;
      if (!call.device) {
        reply = failure_reply(failure(401, "Unauthenticated.", "unauthenticated"));
        reply.headers.emplace_back("WWW-Authenticate", "Bearer");
        allowed = false;
      } else if (!has_scope(*call.device, scope)) {
        reply = failure_reply(failure(403, "the token lacks the scope " + scope, "forbidden"));
        allowed = false;
      } else {
        // Set only after the token and scope checks, so a refused request does not count as use of
        // the device.
        call.device->last_used_at = state.now();
      }
    }
    if (allowed) {
      try {
        reply = handler(req, call);
      } catch (const std::exception& e) {
        // A fault of the fake itself: answered like a real service's crash, never as success.
        reply = failure_reply(failure(500, std::string("server error: ") + e.what(), "server"));
      }
    }
  }
  // Applies to the handler's normal answer as well, if the fault sets a retry time without a
  // status.
  if (fault && fault->retry_after) reply.headers.emplace_back("Retry-After", *fault->retry_after);
  write(reply, fault ? &*fault : nullptr, res);
  std::size_t length = reply.content ? reply.length : reply.body.size();
  // A cut at or beyond the end cuts nothing: 100 for a body of 100 bytes is a full answer. Status
  // 0 in the log marks an answer that the client does not get whole.
  bool cut = fault && fault->cut_body_after && *fault->cut_body_after < length;
  record_status(cut ? 0 : reply.status);
}

void FakeService::Impl::answer_unrouted(const httplib::Request& req, httplib::Response& res) {
  // Only answers that no route wrote: the server's own refusals before routing (a Range header
  // it cannot parse, a malformed request). Every route's answer already has its body.
  if (!res.body.empty() || res.content_provider_) return;
  // A Range the server could not parse may have left some ranges behind; they must not cut
  // the error body (the request object is the server's own mutable one).
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string message = "the request was refused";
  std::string error = "bad_request";
  if (res.status == 416) {
    message = "the Range header is not a valid byte range";
    error = "bad_range";
  } else if (res.status == 404 || res.status == 405) {
    message = "no such route";
    error = "not_found";
  }
  res.set_content(Json{{"message", message}, {"error", error}}.dump(), "application/json");
  // Control requests are answered but kept out of the log, which holds the client's traffic.
  if (req.path.starts_with("/_fake/")) return;
  RecordedRequest rec = recorded(req);
  rec.status = res.status;
  std::lock_guard lock(mu);
  log.push_back(std::move(rec));
}

// Control handlers run under mu like the others, but without a device, a fault or a log entry. An
// exception becomes 400 here, where serve answers 500.
void FakeService::Impl::admin_route(const std::string& method, const std::string& pattern,
                                    Handler handler) {
  auto fn = [this, handler = std::move(handler)](const httplib::Request& req,
                                                 httplib::Response& res) {
    // A page in a browser cannot set this header without the browser asking first, so another
    // site cannot drive the control routes through the user's browser.
    if (req.get_header_value("X-Ovra-Fake-Admin") != "1") {
      write(
          json_reply(403, Json{{"message", "control routes need the header X-Ovra-Fake-Admin: 1"}}),
          nullptr, res);
      return;
    }
    Reply reply;
    {
      std::lock_guard lock(mu);
      Call call{state, nullptr, nullptr, base_url()};
      try {
        reply = handler(req, call);
      } catch (const std::exception& e) {
        reply = json_reply(400, Json{{"message", e.what()}});
      }
    }
    write(reply, nullptr, res);
  };
  if (method == "GET") server->Get(pattern, fn);
  if (method == "POST") server->Post(pattern, fn);
  if (method == "PUT") server->Put(pattern, fn);
  if (method == "PATCH") server->Patch(pattern, fn);
  if (method == "DELETE") server->Delete(pattern, fn);
}

// Sends a body in one go where possible and streams it if it comes from stored content or if a
// fault cuts or slows it. Headers are set first, so that answers without a body carry them too.
void FakeService::Impl::write(const Reply& reply, const Fault* fault, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  std::shared_ptr<const std::string> content = reply.content;
  std::size_t offset = reply.offset;
  std::size_t length = reply.length;
  if (!content) {
    if (reply.status == 204 || reply.status == 304) return;
    if (!fault || (!fault->cut_body_after && fault->slow_chunk_bytes == 0)) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after this call has returned, when the reply is gone, so it needs a copy
    // that it owns.
    content = std::make_shared<const std::string>(reply.body);
    offset = 0;
    length = reply.body.size();
  }
  if (length == 0) {
    // The library reads a provider of length 0 as one of unknown length; an empty body is plain.
    res.set_content(std::string(), reply.content_type);
    return;
  }
  // Flips the lowest bit of the first byte, so the length stays right and only a digest check
  // notices. It works on a copy because the stored bytes are shared; the copy starts at the range,
  // hence offset 0. An empty range has already returned above.
  if (fault && fault->wrong_digest && reply.content) {
    auto copy = std::make_shared<std::string>(content->substr(offset, length));
    (*copy)[0] = static_cast<char>((*copy)[0] ^ 0x01);
    content = std::move(copy);
    offset = 0;
  }
  std::optional<std::size_t> cut = fault ? fault->cut_body_after : std::nullopt;
  std::size_t piece = fault && fault->slow_chunk_bytes > 0 ? fault->slow_chunk_bytes : kPiece;
  std::chrono::milliseconds pause = fault ? fault->slow_chunk_delay : std::chrono::milliseconds(0);
  // The full length is announced even when a cut is planned, so the client can tell that bytes are
  // missing. The captured pointer keeps the bytes alive even if the item is deleted during the
  // transfer.
  res.set_content_provider(length, reply.content_type,
                           [this, content, offset, cut, piece, pause](
                               std::size_t at, std::size_t left, httplib::DataSink& sink) {
                             if (cut && at >= *cut) return false;  // drops the connection mid-body
                             if (pause.count() > 0 && !wait_for(pause)) return false;
                             std::size_t n = std::min(left, piece);
                             // at is below the cut here, so the subtraction cannot wrap. With a
                             // cut of 100 and pieces of 64 the calls send 64 and 36 bytes, and the
                             // next one drops the connection.
                             if (cut) n = std::min(n, *cut - at);
                             return sink.write(content->data() + offset + at, n);
                           });
}

}  // namespace ovra_fake
