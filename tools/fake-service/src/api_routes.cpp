// The routes of the service's API under "api/v2/".
#include <charconv>
#include <span>

#include "impl.h"
#include "util.h"

namespace ovra_fake {
namespace {

// Answers the JSON API: a handler takes parameters, path captures or a body from the request,
// checks them, calls the model in call.state and turns the outcome into a Reply. Bad input ends in
// validation() as a 422, while a refusal by the model comes back as an ApiFailure and goes out
// through failure_reply(). The handlers share nothing but the model and the Call they are given.
// register_api_routes() at the end ties them to method, path pattern, authentication and scope,
// and has to run before the server listens.
constexpr int64_t kMaxBatch = 100;
// The refusal text in list_items spells out the same 100, so both have to change together.
// changes_route does not use this constant and has its own upper limit of 1000.
constexpr int64_t kMaxPageSize = 100;
// One day. The message in lock() repeats the number as text.
constexpr int64_t kMaxLockSeconds = 86400;
// What a lock request without "ttl_seconds" gets.
constexpr int64_t kDefaultLockSeconds = 900;

// A decimal integer as a client writes it: digits with an optional leading "-", nothing else.
std::optional<int64_t> parse_int(std::string_view text) {
  int64_t v = 0;
  // The sign is cut off for this check only: "-5" leaves "5" and passes, "-" leaves nothing, and
  // "--5" leaves "-5", so the last two are refused. A leading "+" or a space fails as well.
  auto digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // This gets the whole text with its sign. A value outside int64_t is reported through ec, so
  // "9223372036854775808" gives none instead of a wrapped number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The message goes out twice: as the message of the failure and as a one-element array under
// "errors" and the field's name, so a client can show it beside the input it belongs to. The
// "errors" object comes into being by the indexing.
Reply validation(const std::string& field, const std::string& message) {
  auto f = failure(422, message, "validation_failed");
  f.body["errors"][field] = Json::array({message});
  return failure_reply(f);
}

// Replies with further keys beside "data", such as a page with its "meta", cannot use this and
// call json_reply directly.
Reply data_reply(int status, Json data) {
  return json_reply(status, Json{{"data", std::move(data)}});
}

// An integer query parameter: its default when absent, none when present but not an integer.
std::optional<int64_t> int_param(const httplib::Request& req, const char* name, int64_t fallback) {
  // Only a missing parameter gets the fallback. One that is present but empty, as in "?page=",
  // reaches parse_int as "" and comes back as none, which the callers refuse.
  if (!req.has_param(name)) return fallback;
  return parse_int(req.get_param_value(name));
}

// Both ends count, as in a Content-Range header, so the length is end - start + 1 and an empty
// range cannot be expressed.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;  // inclusive
};

// One range of "bytes=a-", "bytes=a-b" or "bytes=-n" against a size. `unsatisfiable` is set for a
// well-formed range that lies beyond the content; none without it means the header is ignored.
std::optional<ByteRange> parse_range(std::string_view header, std::size_t size,
                                     bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  auto spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // "bytes=500-999" splits into "500" and "999", "bytes=500-" into "500" and "", and "bytes=-200"
  // into "" and "200". The first dash decides, so a further one stays in `last` and fails the
  // digit check.
  auto first = spec.substr(0, dash);
  auto last = spec.substr(dash + 1);
  // parse_int alone would accept a sign: "bytes=--5" leaves "-5" in `last`, which must not pass as
  // a count.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The suffix form asks for the last n bytes: "bytes=-500" against a size of 2000 gives 1500 to
  // 1999.
  if (first.empty()) {
    if (!digits(last)) return std::nullopt;
    auto n = parse_int(last);
    // A suffix of no bytes selects nothing, and empty content has no last byte. The size test must
    // come before size - 1 below, which would wrap round for 0.
    if (!n || *n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the content means all of it: "bytes=-5000" against 2000 gives 0 to
    // 1999.
    auto count = std::min(static_cast<std::size_t>(*n), size);
    return ByteRange{size - count, size - 1};
  }
  if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
  auto a = parse_int(first);
  if (!a) return std::nullopt;
  auto start = static_cast<uint64_t>(*a);
  // With a size of 2000, a start of 1999 still yields one byte and 2000 is refused. Empty content
  // ends here for each start, so size - 1 below cannot wrap.
  if (start >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  std::size_t end = size - 1;
  if (!last.empty()) {
    auto b = parse_int(last);
    // A reversed range such as "bytes=9-5" counts as malformed, not as unsatisfiable: the header
    // is ignored and the whole content is sent.
    if (!b || static_cast<uint64_t>(*b) < start) return std::nullopt;
    // An end past the content is clipped, so "bytes=1500-9999" against 2000 gives 1500 to 1999.
    end = std::min(static_cast<std::size_t>(*b), size - 1);
  }
  return ByteRange{static_cast<std::size_t>(start), end};
}

// Serves the current version of an item. The reply points at the full content, and offset and
// length choose the part to send: everything at first, narrowed when a usable Range header is
// present. An unknown item is reported before a missing "stream".
Reply download(const httplib::Request& req, Call& call) {
  Item* it = call.state.item(req.matches[1]);
  if (!it) return failure_reply(failure(404, "item not found", "not_found"));
  // Without it the service would not stream the content, so a client that forgets it must
  // not get the bytes it hoped for.
  if (req.get_param_value("stream") != "1") return validation("stream", "stream=1 is required");
  const Version& v = it->current();
  Reply r;
  r.content_type = util::mime_type_of(it->name);
  r.content = v.data;
  // These go out with whole and partial replies alike. The ETag is the content's hash, so a client
  // that resumes can tell whether its earlier bytes still belong to the same content.
  r.headers = {{"Accept-Ranges", "bytes"},
               {"ETag", "\"" + v.sha256 + "\""},
               {"X-Content-SHA256", v.sha256},
               {"X-Version-Number", std::to_string(v.number)}};
  std::size_t size = v.data->size();
  r.offset = 0;
  r.length = size;
  // A fault rule can make the service act like one that does not know ranges: the whole content is
  // sent in spite of the header, though Accept-Ranges still announces them.
  bool ignore_range = call.fault && call.fault->ignore_range;
  if (req.has_header("Range") && !ignore_range) {
    bool unsatisfiable = false;
    auto range = parse_range(req.get_header_value("Range"), size, unsatisfiable);
    if (unsatisfiable) {
      Reply refused = failure_reply(failure(416, "the range lies beyond the content", "bad_range"));
      // The form with "*" names no range, only the total size, from which the client can work out
      // a range that fits.
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    // With no range and `unsatisfiable` unset the header was unusable, and the reply stays as
    // prepared above for the whole content.
    if (range) {
      r.status = 206;
      r.offset = range->start;
      // Both ends are inclusive: 1500 to 1999 is 1999 - 1500 + 1 = 500 bytes.
      r.length = range->end - range->start + 1;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                  std::to_string(range->end) + "/" +
                                                  std::to_string(size));
    }
  }
  return r;
}

// One page of a folder's items as the DOM builds it: the way of a page whose text is not UTF-8.
Reply items_page_dom(std::span<const Item* const> page, const Json& meta, Call& call) {
  Json data = Json::array();
  for (const Item* item : page) data.push_back(call.state.item_json(*item, call.user()));
  return json_reply(200, Json{{"data", std::move(data)}, {"meta", meta}});
}

// Writes the page as JSON text straight into the reply's body rather than building a tree of
// values first. If the writer reports a failure at the end, the same page is built again by
// items_page_dom.
Reply list_items(const httplib::Request& req, Call& call) {
  std::string ulid = req.matches[1];
  if (!call.state.folder(ulid)) return failure_reply(failure(404, "folder not found", "not_found"));
  auto page = int_param(req, "page", 1);
  auto limit = int_param(req, "limit", 50);
  // Page and limit are checked before any arithmetic, since a limit of 0 would divide by zero
  // below.
  if (!page || *page < 1) return validation("page", "page must be a positive integer");
  if (!limit || *limit < 1 || *limit > kMaxPageSize) {
    return validation("limit", "limit must be an integer from 1 to 100");
  }
  auto items = call.state.items_in(ulid);
  auto total = static_cast<int64_t>(items.size());
  // Rounds up: 101 items at 50 a page give (101 + 49) / 50 = 3. An empty folder still has one
  // page, the first.
  int64_t last_page = std::max<int64_t>(1, (total + *limit - 1) / *limit);
  // Pages far beyond the end are empty; the multiplication cannot overflow for sane inputs.
  int64_t from = *page > total ? total : std::min(total, (*page - 1) * *limit);
  // Takes what is left on the last page: for page 3 of 101 items at 50 a page, `from` is 100 and
  // the length is min(101, 150) - 100 = 1.
  const auto shown = std::span<const Item* const>(items).subspan(
      static_cast<std::size_t>(from),
      static_cast<std::size_t>(std::min(total, from + *limit) - from));
  auto count = static_cast<int64_t>(shown.size());

  // This path sets neither status nor content type, so the reply goes out with the defaults of
  // Reply. The writer fills reply.body as it goes along.
  Reply reply;
  JsonText text(reply.body);
  text.begin_object().key("data").begin_array();
  for (const Item* item : shown) call.state.write_item_json(text, *item, call.user());
  text.end_array().key("meta").begin_object();
  text.key("current_page").number(*page).key("last_page").number(last_page);
  text.key("per_page").number(*limit).key("total").number(total);
  // Positions are counted from 1 and include both ends: `from` 100 with one item shown gives 101
  // to 101. An empty page has no positions, hence the nulls.
  if (count > 0) {
    text.key("from").number(from + 1).key("to").number(from + count);
  } else {
    text.key("from").null().key("to").null();
  }
  text.end_object().end_object();
  // On failure the half-written reply is dropped as a whole, never sent or repaired.
  if (text.ok()) return reply;

  // Has to carry the same keys and values as the "meta" written above, or a client would see a
  // different page depending on the text of its items.
  Json meta{{"current_page", *page},
            {"last_page", last_page},
            {"per_page", *limit},
            {"total", total},
            {"from", count > 0 ? Json(from + 1) : Json(nullptr)},
            {"to", count > 0 ? Json(from + count) : Json(nullptr)}};
  return items_page_dom(shown, meta, call);
}

// Looks up several items in one request. The answer follows the order in which the ids first
// appear, and an id given twice is answered once.
Reply batch(const httplib::Request& req, Call& call) {
  auto body = read_json(req);
  // read_json has already made a finished Reply of its failure, so it is returned as it is, unlike
  // a model failure, which needs failure_reply().
  if (!body) return body.error();
  auto ids = body->find("ids");
  // find() of the JSON library returns end() for a value that is not an object, so the lookup may
  // come before the check of the body's kind.
  if (!body->is_object() || ids == body->end() || !ids->is_array()) {
    return validation("ids", "ids must be an array of item ULIDs");
  }
  // Counts the entries as sent, duplicates included: 101 times the same id is refused.
  if (static_cast<int64_t>(ids->size()) > kMaxBatch) {
    return validation("ids", "at most 100 ids per request");
  }
  Json data = Json::array();
  std::vector<std::string> seen;
  for (const auto& id : *ids) {
    // One entry of the wrong type refuses the whole request, and what was gathered so far is
    // thrown away.
    if (!id.is_string()) return validation("ids", "ids must be an array of item ULIDs");
    auto s = id.get<std::string>();
    // A linear search is enough, since the check above keeps the list to 100 entries.
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    // Unknown or deleted items are left out; the caller learns of them by their absence.
    if (Item* it = call.state.item(s)) data.push_back(call.state.item_json(*it, call.user()));
  }
  return data_reply(200, std::move(data));
}

// The "name" every rename or move request carries (the current name when it does not change).
std::expected<std::string, Reply> required_name(const Json& body) {
  // A body that is not an object is treated like one without a name. Callers count on it: once
  // this succeeds the body is an object, and they look up further keys without checking.
  auto n = body.is_object() ? body.find("name") : body.end();
  if (n == body.end() || !n->is_string()) {
    return std::unexpected(validation("name", "name is required and must be a string"));
  }
  return n->get<std::string>();
}

// Renames, moves or does both in one model call. The last argument is true for requests through
// the API, while FakeService::rename_item and move_item pass false.
Reply update_item(const httplib::Request& req, Call& call) {
  auto body = read_json(req);
  if (!body) return body.error();
  auto name = required_name(*body);
  if (!name) return name.error();
  std::optional<std::string> folder;
  // Left out when the item stays in its folder; null is no folder at all.
  if (auto f = body->find("folder_ulid"); f != body->end()) {
    if (!f->is_string()) return validation("folder_ulid", "folder_ulid must be a string");
    folder = f->get<std::string>();
  }
  auto it = call.state.update_item(req.matches[1], *name, folder, call.user(), true);
  if (!it) return failure_reply(it.error());
  // The first star unwraps the expected value and the second the pointer in it.
  return data_reply(200, call.state.item_json(**it, call.user()));
}

Reply update_folder(const httplib::Request& req, Call& call) {
  auto body = read_json(req);
  if (!body) return body.error();
  auto name = required_name(*body);
  if (!name) return name.error();
  // Three cases need two layers: outer empty means the key was left out and the parent stays,
  // outer set with inner empty means no parent, so the top level, and both set means a move below
  // that folder.
  std::optional<std::optional<std::string>> parent;
  if (auto p = body->find("parent_ulid"); p != body->end()) {
    if (p->is_null()) {
      // Assigning std::nullopt here would clear the outer layer instead, and a move to the top
      // level would pass for no change.
      parent = std::optional<std::string>();
    } else if (p->is_string()) {
      parent = p->get<std::string>();
    } else {
      return validation("parent_ulid", "parent_ulid must be a string or null");
    }
  }
  auto f = call.state.update_folder(req.matches[1], *name, parent, call.user(), true);
  if (!f) return failure_reply(f.error());
  return data_reply(200, call.state.folder_json(**f));
}

Reply lock(const httplib::Request& req, Call& call) {
  auto body = read_json(req);
  if (!body) return body.error();
  if (!body->is_object()) return validation("ttl_seconds", "a JSON object is required");
  int64_t seconds = kDefaultLockSeconds;
  // The default covers a missing key only. A value that is present must be an integer within the
  // range.
  if (auto ttl = body->find("ttl_seconds"); ttl != body->end()) {
    auto value = json_int(*ttl);
    if (!value || *value < 1 || *value > kMaxLockSeconds) {
      return validation("ttl_seconds", "ttl_seconds must be an integer from 1 to 86400");
    }
    seconds = *value;
  }
  std::string ulid = req.matches[1];
  auto l = call.state.lock_item(ulid, call.user(), seconds);
  if (!l) return failure_reply(l.error());
  // The reply needs the item beside the lock, so it is looked up again. The unchecked dereference
  // relies on lock_item having refused an unknown ULID.
  return data_reply(200, call.state.lock_json(*call.state.item(ulid), *l, call.user()));
}

Reply changes_route(const httplib::Request& req, Call& call) {
  // There is no default start. A client without a position gets one from the cursor route first.
  if (!req.has_param("since")) return validation("since", "since is required");
  auto since = parse_int(req.get_param_value("since"));
  if (!since) return validation("since", "since must be an integer");
  // The configured default goes through the same check as a client's value, so a changes_page_size
  // outside 1 to 1000 refuses requests that send no limit.
  auto limit = int_param(req, "limit", call.state.options().changes_page_size);
  if (!limit || *limit < 1 || *limit > 1000) {
    return validation("limit", "limit must be an integer from 1 to 1000");
  }
  auto page = call.state.changes_page(*since, *limit);
  if (!page) return failure_reply(page.error());
  // The page from the model already has its top level, so it is sent without a "data" wrapper.
  return json_reply(200, *page);
}

Reply create_upload(const httplib::Request& req, Call& call) {
  auto body = read_json(req);
  if (!body) return body.error();
  // The body goes to the model unchecked. What a valid upload needs is decided there, not here.
  auto s = call.state.create_upload(*body, call.user());
  if (!s) return failure_reply(s.error());
  return data_reply(201, call.state.upload_json(**s, call.user()));
}

Reply put_chunk(const httplib::Request& req, Call& call) {
  // The path pattern lets through any text without a slash, so the index is parsed here. Only its
  // being an integer is checked; its range is left to the model.
  auto index = parse_int(std::string(req.matches[2]));
  if (!index) return validation("index", "the chunk index must be an integer");
  if (!content_type_is(req, "application/octet-stream")) {
    return failure_reply(
        failure(415, "a chunk must be sent as application/octet-stream", "unsupported_media_type"));
  }
  std::string id = req.matches[1];
  // A missing Content-SHA256 header arrives as an empty string, because get_header_value returns
  // that when there is none.
  auto done = call.state.put_chunk(id, call.user(), *index, req.get_header_value("Content-SHA256"),
                                   req.body);
  if (!done) return failure_reply(done.error());
  // Reads the upload back to report its state after the chunk. The dereference counts on put_chunk
  // having just accepted the same id and user.
  return data_reply(200, call.state.upload_json(**call.state.upload(id, call.user()), call.user()));
}

Reply web_login(const httplib::Request& req, Call& call) {
  auto body = read_json(req);
  if (!body) return body.error();
  // Stays in force when the client sends null.
  std::string redirect = "/";
  auto r = body->is_object() ? body->find("redirect") : body->end();
  // The key is always sent, null when there is no place to return to.
  if (r == body->end()) return validation("redirect", "redirect is required (a string or null)");
  if (!r->is_null()) {
    if (!r->is_string()) return validation("redirect", "redirect must be a string or null");
    std::string target = r->get<std::string>();
    // base_url ends in a slash, which login_url below relies on too. Without it this is the bare
    // origin, and a target on that origin is cut down to its path.
    std::string origin = call.base_url.substr(0, call.base_url.size() - 1);
    // Only places of this service: a path, or an address on its own origin. Anything else
    // would turn the sign-in link into an open redirect.
    if (target.starts_with(origin + "/")) target = target.substr(origin.size());
    // Browsers read "//name" as another host and treat a backslash like a slash, so both are
    // refused along with control characters. The cast keeps UTF-8 bytes, which are negative where
    // char is signed, from counting as control characters.
    bool local = target.starts_with('/') && !target.starts_with("//") &&
                 target.find('\\') == std::string::npos &&
                 std::none_of(target.begin(), target.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (!local) return validation("redirect", "redirect must stay on this service");
    redirect = target;
  }
  auto id = call.state.new_login_link(call.user(), redirect);
  // The link was made one line earlier under the same id. It is fetched for its expiry time.
  const LoginLink* link = call.state.login_link(id);
  return data_reply(200, Json{{"login_url", call.base_url + "web/login/" + id},
                              {"expires_at", util::time_text(link->expires_at)}});
}

}  // namespace

// start() calls this for each new server before it adds the catch-all route, since the library
// takes the first pattern that matches.
void FakeService::Impl::register_api_routes() {
  // One path segment, captured as matches[1], or matches[2] for a second one. It stops at a slash,
  // so the route of a single item does not take over "/versions" or "/download" below it.
  const std::string kId = "([^/]+)";
  const std::string kFiles = "/api/v2/files";

  route("GET", kFiles + "/folders", Auth::kBearer, "files:read",
        [](const httplib::Request& req, Call& call) {
          // Any value but "0" asks for the flat list, an empty one included. Without it the
          // folders come nested as a tree.
          if (req.has_param("flat") && req.get_param_value("flat") != "0") {
            Json data = Json::array();
            for (const auto& [ulid, f] : call.state.all_folders()) {
              data.push_back(call.state.folder_json(f));
            }
            return data_reply(200, std::move(data));
          }
          return data_reply(200, call.state.folder_tree_json());
        });
  route("GET", kFiles + "/folders/" + kId, Auth::kBearer, "files:read",
        [](const httplib::Request& req, Call& call) {
          Folder* f = call.state.folder(req.matches[1]);
          if (!f) return failure_reply(failure(404, "folder not found", "not_found"));
          return data_reply(200, call.state.folder_json(*f));
        });
  route("PATCH", kFiles + "/folders/" + kId, Auth::kBearer, "files:write", update_folder);
  route("GET", kFiles + "/folders/" + kId + "/items", Auth::kBearer, "files:read", list_items);

  // A POST because the ids travel in the body. It changes nothing, so the read scope is enough.
  route("POST", kFiles + "/items/batch", Auth::kBearer, "files:read", batch);
  route("GET", kFiles + "/items/" + kId, Auth::kBearer, "files:read",
        [](const httplib::Request& req, Call& call) {
          Item* it = call.state.item(req.matches[1]);
          if (!it) return failure_reply(failure(404, "item not found", "not_found"));
          return data_reply(200, call.state.item_json(*it, call.user()));
        });
  route("PATCH", kFiles + "/items/" + kId, Auth::kBearer, "files:write", update_item);
  route("DELETE", kFiles + "/items/" + kId, Auth::kBearer, "files:write",
        [](const httplib::Request& req, Call& call) {
          auto done = call.state.delete_item(req.matches[1], call.user(), true);
          return done ? no_content() : failure_reply(done.error());
        });
  route("GET", kFiles + "/items/" + kId + "/download", Auth::kBearer, "files:read", download);
  route("GET", kFiles + "/items/" + kId + "/versions", Auth::kBearer, "files:read",
        [](const httplib::Request& req, Call& call) {
          Item* it = call.state.item(req.matches[1]);
          if (!it) return failure_reply(failure(404, "item not found", "not_found"));
          return data_reply(200, call.state.version_list_json(*it));
        });
  route("POST", kFiles + "/items/" + kId + "/lock", Auth::kBearer, "files:lock", lock);
  route("DELETE", kFiles + "/items/" + kId + "/lock", Auth::kBearer, "files:lock",
        [](const httplib::Request& req, Call& call) {
          // Passes the caller's id and false, where FakeService::unlock_item passes 0 and true.
          auto done = call.state.unlock_item(req.matches[1], call.user(), false);
          return done ? no_content() : failure_reply(done.error());
        });

  route("POST", kFiles + "/uploads", Auth::kBearer, "files:write", create_upload);
  // The upload routes all ask for the write scope, this reading one included.
  route("GET", kFiles + "/uploads/" + kId, Auth::kBearer, "files:write",
        [](const httplib::Request& req, Call& call) {
          auto s = call.state.poll_upload(req.matches[1], call.user());
          if (!s) return failure_reply(s.error());
          return data_reply(200, call.state.upload_json(**s, call.user()));
        });
  route("PUT", kFiles + "/uploads/" + kId + "/chunks/([^/]+)", Auth::kBearer, "files:write",
        put_chunk);
  route("POST", kFiles + "/uploads/" + kId + "/complete", Auth::kBearer, "files:write",
        [](const httplib::Request& req, Call& call) {
          auto s = call.state.complete_upload(req.matches[1], call.user());
          if (!s) return failure_reply(s.error());
          // 202 tells the client that the upload is accepted but not finished, and that it has to
          // ask again through the GET route above.
          int status = (*s)->info.status == "processing" ? 202 : 200;
          return data_reply(status, call.state.upload_json(**s, call.user()));
        });
  route("DELETE", kFiles + "/uploads/" + kId, Auth::kBearer, "files:write",
        [](const httplib::Request& req, Call& call) {
          auto done = call.state.cancel_upload(req.matches[1], call.user());
          return done ? no_content() : failure_reply(done.error());
        });

  route("GET", "/api/v2/sync/cursor", Auth::kBearer, "files:read",
        [](const httplib::Request&, Call& call) {
          return data_reply(200, Json{{"cursor", call.state.head()}});
        });
  route("GET", "/api/v2/sync/changes", Auth::kBearer, "files:read", changes_route);
  route("GET", "/api/v2/sync/subscriptions", Auth::kBearer, "files:read",
        [](const httplib::Request&, Call& call) {
          Json data = Json::array();
          // The list belongs to the calling device, not to the user. call.device is used without a
          // check, which relies on the route asking for a bearer token.
          for (const auto& s : call.device->subscriptions) {
            data.push_back(call.state.subscription_json(s));
          }
          return data_reply(200, std::move(data));
        });
  route("PUT", "/api/v2/sync/subscriptions", Auth::kBearer, "files:read",
        [](const httplib::Request& req, Call& call) {
          auto body = read_json(req);
          if (!body) return body.error();
          ApiFailure refusal;
          // A null result is the sign of refusal, with the reason left in `refusal`. A success
          // therefore has to be something other than null.
          Json reply = call.state.replace_subscriptions(*call.device, *body, &refusal);
          if (reply.is_null()) return failure_reply(refusal);
          return json_reply(200, reply);
        });

  // Needs no token, because pairing is how a device gets its first one.
  route(
      "POST", "/api/v2/devices/pair", Auth::kNone, "", [](const httplib::Request& req, Call& call) {
        auto body = read_json(req);
        if (!body) return body.error();
        auto paired = call.state.pair(*body);
        if (!paired) return failure_reply(paired.error());
        auto& [token, device] = *paired;
        return data_reply(201, Json{{"token", token}, {"device", call.state.device_json(*device)}});
      });
  route("POST", "/api/v2/devices/web-login", Auth::kBearer, "", web_login);
}

}  // namespace ovra_fake
