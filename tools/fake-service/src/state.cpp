/*
 * Keeps a file service in memory: users, devices, folders, items with versions and locks, uploads
 * and a change feed. It takes no locks itself, so callers must make their calls one at a time. A
 * change is checked first, then made in the main map and its index (folders_by_parent_ or
 * items_by_folder_), and then added to the feed. An upload runs from create_upload through
 * put_chunk to complete_upload and ends in merge, at once or after some poll_upload calls.
 * Refusals are returned as ApiFailure values, and the JSON methods turn the state into answers.
 */
#include "state.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "util.h"

namespace ovra_fake {

// An empty error code is left out of the body instead of being sent as an empty string.
ApiFailure failure(int status, std::string message, std::string error) {
  Json body;
  body["message"] = std::move(message);
  if (!error.empty()) body["error"] = std::move(error);
  return ApiFailure{status, std::move(body)};
}

// The JSON library reports unsigned values as integers too, so the unsigned case must come first
// to catch those too large for int64_t: 9223372036854775808 gives nullopt. A number with a
// fraction part, even 5.0, is refused.
std::optional<int64_t> json_int(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

namespace {

// The message appears twice, at the top and in a list under the field's name, so it is copied into
// failure and not moved.
ApiFailure invalid(std::string field, std::string message) {
  auto f = failure(422, message, "validation_failed");
  f.body["errors"][field] = Json::array({message});
  return f;
}

ApiFailure not_found(std::string what) { return failure(404, what + " not found", "not_found"); }

// Once a first non-blank character is found, a last one must exist too, so only the first search
// needs a check. Blank input gives an empty string.
std::string trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return std::string(s.substr(b, e - b + 1));
}

// Changes only the letters a to z, independent of any locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The rights that pair gives to each device it registers.
const std::vector<std::string>& default_scopes() {
  static const std::vector<std::string> kScopes = {"files:read", "files:write", "files:lock"};
  return kScopes;
}

}  // namespace

// The order matters: ids are handed out in sequence, so Test User gets the first one.
State::State(const Options& options) : options_(options) {
  add_user("Test User");
  add_user("Other User");
}

// All expiry checks here read this clock, so a change of clock_offset_ ages locks, sessions and
// uploads without any waiting. The cast gives the system clock's value nanosecond precision before
// the offset is added.
Time State::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
         clock_offset_;
}

// --- users and devices ---

Actor State::add_user(std::string name) {
  int64_t id = next_user_id_++;
  users_[id] = name;
  touch();
  return Actor{id, std::move(name)};
}

std::optional<Actor> State::find_user(int64_t id) const {
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return Actor{id, it->second};
}

// Unlike find_user this always gives an actor, so events and JSON can be built for an id that
// belongs to no user.
Actor State::actor(int64_t id) const {
  auto a = find_user(id);
  return a ? *a : Actor{id, "unknown user"};
}

// Codes are stored trimmed and in upper case. pair raises the typed code to upper case as well, so
// case does not matter there. Adding a code again gives it to the new user.
void State::add_pairing_code(std::string code, int64_t user) {
  pairing_codes_[upper(trim(code))] = user;
}

// Makes a device under the given token, or under a random one if none is given, and returns the
// token along with a pointer into devices_.
std::pair<std::string, Device*> State::register_device(int64_t user, std::string hostname,
                                                       std::string os,
                                                       std::optional<std::string> app_version,
                                                       std::vector<std::string> scopes,
                                                       std::optional<std::string> given) {
  std::string token = given ? std::move(*given) : util::random_hex(32);
  Device d;
  d.info.id = util::make_ulid(now());
  d.info.user_id = user;
  // hostname is copied here and moved from two lines below, so the name has to be set first.
  d.info.name = hostname.empty() ? "Unnamed device" : hostname;
  d.info.device_os = std::move(os);
  d.info.device_hostname = std::move(hostname);
  d.info.app_version = std::move(app_version);
  d.info.scopes = std::move(scopes);
  d.created_at = now();
  // If the token is already in use, emplace leaves the existing device as it is, and the returned
  // pointer leads to that one.
  auto [it, inserted] = devices_.emplace(token, std::move(d));
  (void)inserted;
  touch();
  return {token, &it->second};
}

// Exchanges a pairing code for a new device and its token. Field checks come before the code is
// looked up, so a malformed request does not use the code up.
Outcome<std::pair<std::string, Device*>> State::pair(const Json& body) {
  if (!body.is_object()) return std::unexpected(failure(422, "a JSON object is required"));
  for (const char* key : {"code", "device_os", "device_hostname", "app_version"}) {
    // contains has to come first: reading a missing key from a const Json with [] is not allowed.
    if (!body.contains(key) || !body[key].is_string()) {
      return std::unexpected(invalid(key, std::string("the ") + key + " field must be a string"));
    }
  }
  auto app_version = body["app_version"].get<std::string>();
  // Trimming the typed code is the client's job: a code sent with blanks around it is wrong.
  auto code = upper(body["code"].get<std::string>());
  auto it = pairing_codes_.find(code);
  if (code.empty() || it == pairing_codes_.end()) {
    auto f = invalid("code", "The pairing code is invalid or has expired.");
    // The answer keeps the shape of a validation error with its field list, but with a code of its
    // own, so a client can tell a wrong code from a malformed request.
    f.body["error"] = "invalid_code";
    return std::unexpected(f);
  }
  // Read before the erase, which makes the iterator invalid.
  int64_t user = it->second;
  pairing_codes_.erase(it);  // a code pairs one device
  return register_device(user, body["device_hostname"].get<std::string>(),
                         body["device_os"].get<std::string>(), std::move(app_version),
                         default_scopes());
}

// Gives null for a revoked device as well as an unknown token, so callers need no check of their
// own.
Device* State::device_for_token(const std::string& token) {
  auto it = devices_.find(token);
  if (it == devices_.end() || it->second.info.revoked) return nullptr;
  return &it->second;
}

// The device stays in the map with a mark, so devices and dump still list it. Revoking it again
// also returns true; false means only that the token is unknown.
bool State::revoke(const std::string& token) {
  auto it = devices_.find(token);
  if (it == devices_.end()) return false;
  it->second.info.revoked = true;
  touch();
  return true;
}

void State::revoke_all() {
  for (auto& [token, d] : devices_) d.info.revoked = true;
  touch();
}

std::vector<std::pair<std::string, int64_t>> State::live_tokens() const {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [token, d] : devices_) {
    if (!d.info.revoked) out.emplace_back(token, d.info.user_id);
  }
  return out;
}

// The map is ordered by token, which says nothing to a reader. The ids are ULIDs, whose text sorts
// by time, so the list runs from older to newer devices.
std::vector<DeviceInfo> State::devices() const {
  std::vector<DeviceInfo> out;
  for (const auto& [token, d] : devices_) out.push_back(d.info);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// --- web sessions ---

std::pair<std::string, WebSessionState*> State::new_web_session(std::optional<int64_t> user) {
  std::string id = util::random_hex(20);
  auto& s = web_sessions_[id];
  s.user = user;
  s.csrf = util::random_hex(20);
  // A fixed two hours from creation; web_session does not extend them when the session is used.
  s.expires_at = now() + std::chrono::hours(2);
  return {id, &s};
}

// An expired session is erased when it is next asked for and then looks like an unknown one. It
// already counts as expired at the exact moment of expires_at.
WebSessionState* State::web_session(const std::string& id) {
  auto it = web_sessions_.find(id);
  if (it == web_sessions_.end()) return nullptr;
  if (it->second.expires_at <= now()) {
    web_sessions_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Stores who is to be logged in and where to go next, for five minutes, under a random id that
// serves as the link's key.
std::string State::new_login_link(int64_t user, std::string redirect) {
  std::string id = util::random_hex(24);
  login_links_[id] = LoginLink{user, std::move(redirect), now() + std::chrono::minutes(5), false};
  return id;
}

// Returns the link as stored, without looking at its expiry, in contrast to web_session.
LoginLink* State::login_link(const std::string& id) {
  auto it = login_links_.find(id);
  return it == login_links_.end() ? nullptr : &it->second;
}

// --- folders ---

Folder* State::folder(const std::string& ulid) {
  auto it = folders_.find(ulid);
  return it == folders_.end() ? nullptr : &it->second;
}

// Walks from the candidate up through its parents. A folder counts as its own descendant: for a
// folder c in b in a, the call with c and a visits c, b and a and returns true. The walk ends
// because update_folder lets no cycle arise.
bool State::is_descendant(const std::string& candidate, const std::string& ancestor) const {
  std::optional<std::string> cur = candidate;
  while (cur) {
    if (*cur == ancestor) return true;
    auto it = folders_.find(*cur);
    if (it == folders_.end()) return false;
    cur = it->second.parent;
  }
  return false;
}

// Looks the name up in the index of the parent, where no parent means the top level. except is the
// folder that may already hold the name, so a folder never clashes with itself; create_folder
// passes an empty string as it has no id yet.
bool State::folder_name_taken(const std::optional<std::string>& parent, const std::string& name,
                              const std::string& except) const {
  auto siblings = folders_by_parent_.find(parent);
  if (siblings == folders_by_parent_.end()) return false;
  auto it = siblings->second.find(name);
  return it != siblings->second.end() && it->second != except;
}

// Both the name and the parent are checked before anything is stored, so a refusal leaves no
// trace.
Outcome<Folder*> State::create_folder(std::string name, std::optional<std::string> parent,
                                      int64_t by, bool system_generated, bool is_private) {
  if (!util::valid_name(name)) return std::unexpected(invalid("name", "invalid folder name"));
  if (parent && !folders_.contains(*parent)) {
    return std::unexpected(invalid("parent_ulid", "the parent folder does not exist"));
  }
  if (folder_name_taken(parent, name, "")) {
    return std::unexpected(failure(409, "a folder with this name already exists", "name_taken"));
  }
  Folder f;
  f.ulid = util::make_ulid(now());
  f.name = std::move(name);
  f.parent = std::move(parent);
  f.system_generated = system_generated;
  f.is_private = is_private;
  f.created_by = by;
  f.created_at = f.updated_at = now();
  // Copied before f is moved into the map; the id is still needed for the index and the event.
  auto ulid = f.ulid;
  auto& stored = folders_[ulid] = std::move(f);
  // The index must follow each change to folders_, since name checks, child counts and
  // delete_folder rely on it. It reads from stored because f has been moved from.
  folders_by_parent_[stored.parent][stored.name] = ulid;
  append_event("folder_created", std::nullopt, ulid, by,
               Json{{"name", stored.name},
                    {"parent_ulid", stored.parent ? Json(*stored.parent) : Json(nullptr)}});
  return &stored;
}

// The outer optional of parent says whether to move at all, the inner one where to: unset leaves
// the folder in place, while set but empty moves it to the top level. Only calls by a client are
// barred from changing system folders.
Outcome<Folder*> State::update_folder(const std::string& ulid, std::optional<std::string> name,
                                      std::optional<std::optional<std::string>> parent, int64_t by,
                                      bool by_client) {
  Folder* f = folder(ulid);
  if (!f) return std::unexpected(not_found("folder"));
  if (by_client && f->system_generated) {
    return std::unexpected(failure(403, "system folders cannot be renamed or moved", "forbidden"));
  }
  std::string new_name = name ? *name : f->name;
  std::optional<std::string> new_parent = parent ? *parent : f->parent;
  if (!util::valid_name(new_name)) return std::unexpected(invalid("name", "invalid folder name"));
  if (new_parent) {
    if (!folders_.contains(*new_parent)) {
      return std::unexpected(invalid("parent_ulid", "the parent folder does not exist"));
    }
    // Without this test a folder could become its own ancestor. It would drop out of the tree
    // below the roots, and is_descendant would walk in a circle.
    if (is_descendant(*new_parent, ulid)) {
      return std::unexpected(
          invalid("parent_ulid", "a folder cannot be moved into itself or its subfolders"));
    }
  }
  bool renamed = new_name != f->name;
  bool moved = new_parent != f->parent;
  // A call that changes nothing succeeds without an event or a new updated_at.
  if (!renamed && !moved) return f;
  if (folder_name_taken(new_parent, new_name, ulid)) {
    return std::unexpected(failure(409, "a folder with this name already exists", "name_taken"));
  }
  // Built before the folder is changed, because it needs the old name and the old parent.
  Json payload{{"old_name", f->name},
               {"name", new_name},
               {"old_parent_ulid", f->parent ? Json(*f->parent) : Json(nullptr)},
               {"parent_ulid", new_parent ? Json(*new_parent) : Json(nullptr)}};
  // The old index entry is found through the old parent and name, so it has to go before those
  // fields are overwritten.
  if (auto siblings = folders_by_parent_.find(f->parent); siblings != folders_by_parent_.end()) {
    siblings->second.erase(f->name);
    if (siblings->second.empty()) folders_by_parent_.erase(siblings);
  }
  f->name = new_name;
  f->parent = new_parent;
  f->updated_at = now();
  folders_by_parent_[f->parent][f->name] = ulid;
  // A move with a new name gives one folder_moved event, not two; its payload holds both the old
  // and the new name.
  append_event(moved ? "folder_moved" : "folder_renamed", std::nullopt, ulid, by,
               std::move(payload));
  return f;
}

// Deletes the folder with all that is below it and appends one event for each item and folder, so
// that a client following the feed never sees a folder go before its contents. Item locks are not
// looked at.
Outcome<void> State::delete_folder(const std::string& ulid, int64_t by) {
  if (!folders_.contains(ulid)) return std::unexpected(not_found("folder"));
  // Deepest folders first, each folder's items before the folder itself.
  std::vector<std::string> order;
  std::vector<std::string> stack{ulid};
  while (!stack.empty()) {
    // A folder is listed before its children, and the list is reversed afterwards. If A holds B
    // and C, and B holds D, the order found is A, C, B, D, so the deletion runs D, B, C, A.
    auto cur = stack.back();
    stack.pop_back();
    order.push_back(cur);
    if (auto children = folders_by_parent_.find(cur); children != folders_by_parent_.end()) {
      // In ulid order, as the folders are kept.
      std::vector<std::string> ulids;
      for (const auto& [name, child] : children->second) ulids.push_back(child);
      std::sort(ulids.begin(), ulids.end());
      stack.insert(stack.end(), ulids.begin(), ulids.end());
    }
  }
  std::reverse(order.begin(), order.end());
  for (const auto& fid : order) {
    // items_in returns a list of its own, so the loop may erase from the maps while it runs.
    for (const Item* it : items_in(fid)) {
      // The id is copied and the event written before the erase, because the item is gone after
      // it.
      std::string item_ulid = it->ulid;
      append_event("item_deleted", item_ulid, fid, by, Json{{"name", it->name}});
      items_.erase(item_ulid);
      items_by_folder_[fid].erase(item_ulid);
    }
    append_event("folder_deleted", std::nullopt, fid, by, Json{{"name", folders_[fid].name}});
    // A reference into folders_, so the index entry must be removed through it before the folder
    // itself is erased.
    const Folder& gone = folders_[fid];
    if (auto siblings = folders_by_parent_.find(gone.parent);
        siblings != folders_by_parent_.end()) {
      siblings->second.erase(gone.name);
      if (siblings->second.empty()) folders_by_parent_.erase(siblings);
    }
    folders_.erase(fid);
    items_by_folder_.erase(fid);
  }
  return {};
}

// --- items ---

Item* State::item(const std::string& ulid) {
  auto it = items_.find(ulid);
  return it == items_.end() ? nullptr : &it->second;
}

// Compares names exactly, so "A.txt" and "a.txt" can stand in one folder. It goes through all
// items of the folder, as the item index is kept by ulid and not by name.
const Item* State::item_named(const std::string& folder, const std::string& name) const {
  for (const Item* it : items_of(folder)) {
    if (it->name == name) return it;
  }
  return nullptr;
}

// Hands out pointers into items_, which become invalid when the item is deleted. A folder without
// an index entry gives an empty list.
std::vector<const Item*> State::items_of(const std::string& folder) const {
  std::vector<const Item*> out;
  auto ids = items_by_folder_.find(folder);
  if (ids == items_by_folder_.end()) return out;
  out.reserve(ids->second.size());
  for (const auto& [ulid, item] : ids->second) out.push_back(item);
  return out;
}

// Sorts by name without regard to ASCII case, with the ulid as tie-break, so "a.txt" and "A.txt"
// come out in the same order each time.
std::vector<const Item*> State::items_in(const std::string& folder) const {
  // Each name lowered once, not twice per comparison.
  std::vector<std::pair<std::string, const Item*>> keyed;
  for (const Item* it : items_of(folder)) keyed.emplace_back(util::to_lower_ascii(it->name), it);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->ulid < b.second->ulid;
  });
  std::vector<const Item*> out;
  out.reserve(keyed.size());
  for (const auto& [key, it] : keyed) out.push_back(it);
  return out;
}

// An expired lock may still be stored in the item, so lock checks have to go through here and not
// read item.lock. A lock that expires exactly now is no longer live.
const Lock* State::live_lock(const Item& item) const {
  if (!item.lock || item.lock->expires_at <= now()) return nullptr;
  return &*item.lock;
}

// Shared by the item_created and item_updated events, which therefore describe the current version
// with the same fields.
Json State::item_payload(const Item& item) const {
  return Json{{"name", item.name},
              {"version_number", item.current().number},
              {"size_bytes", static_cast<int64_t>(item.current().data->size())},
              {"sha256", item.current().sha256}};
}

// Stores a new item with its first version. data must not be null, since it is read for the
// digest; the bytes are shared with the caller and not copied.
Outcome<Item*> State::create_item(const std::string& folder_ulid, std::string name,
                                  std::shared_ptr<const std::string> data, int64_t by,
                                  std::optional<std::string> comment) {
  if (!folders_.contains(folder_ulid)) {
    return std::unexpected(invalid("folder_ulid", "the folder does not exist"));
  }
  if (!util::valid_name(name)) return std::unexpected(invalid("name", "invalid file name"));
  if (item_named(folder_ulid, name)) {
    return std::unexpected(failure(409, "a file with this name already exists", "name_taken"));
  }
  Item it;
  it.ulid = util::make_ulid(now());
  it.name = std::move(name);
  it.folder = folder_ulid;
  it.created_by = by;
  it.created_at = it.updated_at = now();
  Version v;
  v.number = 1;
  // The digest is taken before data is moved from in the next step.
  v.sha256 = util::sha256_hex(*data);
  v.data = std::move(data);
  v.comment = std::move(comment);
  v.by = by;
  v.at = it.created_at;
  it.versions.push_back(std::move(v));
  auto ulid = it.ulid;
  auto& stored = items_[ulid] = std::move(it);
  // The index holds the item's address, so items_ must not move its elements, and an item has to
  // leave both maps together.
  items_by_folder_[folder_ulid].emplace(ulid, &stored);
  append_event("item_created", ulid, folder_ulid, by, item_payload(stored));
  return &stored;
}

// Appends a version numbered one above the current one and keeps the earlier ones. Locks are not
// looked at here; complete_upload checks them before it starts a merge.
Outcome<int64_t> State::add_version(const std::string& ulid,
                                    std::shared_ptr<const std::string> data, int64_t by,
                                    std::optional<std::string> comment) {
  Item* it = item(ulid);
  if (!it) return std::unexpected(not_found("item"));
  Version v;
  v.number = it->current().number + 1;
  v.sha256 = util::sha256_hex(*data);
  v.data = std::move(data);
  v.comment = std::move(comment);
  v.by = by;
  v.at = now();
  it->updated_at = v.at;
  it->versions.push_back(std::move(v));
  append_event("item_updated", ulid, it->folder, by, item_payload(*it));
  return it->current().number;
}

namespace {

// The caller picks the status: 409 where a lock stands in the way of a change or upload, 423 where
// the lock itself was asked for. The lock's data goes along, so the client can show who holds it.
ApiFailure locked_failure(int status, const Json& lock) {
  auto f = failure(status, "the item is locked by another user", "locked");
  f.body["lock"] = lock;
  return f;
}

}  // namespace

// Renames, moves or does both, with an unset argument keeping the current value. With honour_lock
// false another user's lock does not stop the change; the holder's own lock never does.
Outcome<Item*> State::update_item(const std::string& ulid, std::optional<std::string> name,
                                  std::optional<std::string> folder_ulid, int64_t by,
                                  bool honour_lock) {
  Item* it = item(ulid);
  if (!it) return std::unexpected(not_found("item"));
  if (const Lock* l = live_lock(*it); honour_lock && l && l->user != by) {
    return std::unexpected(locked_failure(409, lock_json(*it, *l, by)));
  }
  std::string new_name = name ? *name : it->name;
  std::string new_folder = folder_ulid ? *folder_ulid : it->folder;
  if (!util::valid_name(new_name)) return std::unexpected(invalid("name", "invalid file name"));
  if (!folders_.contains(new_folder)) {
    return std::unexpected(invalid("folder_ulid", "the folder does not exist"));
  }
  bool renamed = new_name != it->name;
  bool moved = new_folder != it->folder;
  // Nothing to change, so there is no event and updated_at stays as it is.
  if (!renamed && !moved) return it;
  if (const Item* other = item_named(new_folder, new_name); other && other != it) {
    return std::unexpected(failure(409, "a file with this name already exists", "name_taken"));
  }
  // Built first, as it needs the name and folder that are about to be replaced.
  Json payload{{"old_name", it->name},
               {"name", new_name},
               {"old_folder_ulid", it->folder},
               {"folder_ulid", new_folder}};
  it->name = new_name;
  // The index is kept by ulid, so a mere rename leaves it alone. A move must take the entry out of
  // the old folder while it->folder still names it.
  if (moved) {
    items_by_folder_[it->folder].erase(ulid);
    items_by_folder_[new_folder].emplace(ulid, it);
  }
  it->folder = new_folder;
  it->updated_at = now();
  append_event(moved ? "item_moved" : "item_renamed", ulid, new_folder, by, std::move(payload));
  return it;
}

// Removes the item with all its versions. A transfer in progress can still finish, because it
// shares ownership of the bytes.
Outcome<void> State::delete_item(const std::string& ulid, int64_t by, bool honour_lock) {
  Item* it = item(ulid);
  if (!it) return std::unexpected(not_found("item"));
  if (const Lock* l = live_lock(*it); honour_lock && l && l->user != by) {
    return std::unexpected(locked_failure(409, lock_json(*it, *l, by)));
  }
  // Folder and name are copied before the erase, as the event that follows still needs them.
  std::string folder_ulid = it->folder;
  Json payload{{"name", it->name}};
  items_.erase(ulid);
  items_by_folder_[folder_ulid].erase(ulid);
  append_event("item_deleted", ulid, folder_ulid, by, std::move(payload));
  return {};
}

// Takes the lock, or extends it if the same user already holds it. With 300 seconds, a lock taken
// at 10:00 and renewed at 10:04 keeps locked_at 10:00 and expires at 10:09. The new expiry counts
// from now, so a short time can also bring it forward.
Outcome<Lock> State::lock_item(const std::string& ulid, int64_t by, int64_t ttl_seconds) {
  Item* it = item(ulid);
  if (!it) return std::unexpected(not_found("item"));
  if (const Lock* l = live_lock(*it); l && l->user != by) {
    return std::unexpected(locked_failure(423, lock_json(*it, *l, by)));
  }
  bool refreshed = live_lock(*it) != nullptr;
  Time at = now();
  Lock l;
  l.user = by;
  l.locked_at = refreshed ? it->lock->locked_at : at;
  l.expires_at = at + std::chrono::seconds(ttl_seconds);
  it->lock = l;
  // Needed for a renewal, which changes the state but appends no event that would call touch.
  touch();
  if (!refreshed) {
    append_event("item_locked", ulid, it->folder, by,
                 Json{{"expires_at", util::time_text(l.expires_at)}});
  }
  return l;
}

// Unlocking an item without a live lock succeeds, so repeating the call does no harm. Another
// user's lock goes only with force.
Outcome<void> State::unlock_item(const std::string& ulid, int64_t by, bool force) {
  Item* it = item(ulid);
  if (!it) return std::unexpected(not_found("item"));
  const Lock* l = live_lock(*it);
  if (!l) {
    if (it->lock) touch();
    it->lock.reset();  // an expired lock goes quietly
    return {};
  }
  if (!force && l->user != by) return std::unexpected(locked_failure(423, lock_json(*it, *l, by)));
  // A forced release (the test's) shows in the feed as the holder's own, never as a user that
  // does not exist.
  int64_t actor = force ? l->user : by;
  // l points into it->lock, so the actor had to be read before this reset.
  it->lock.reset();
  append_event("item_unlocked", ulid, it->folder, actor, Json::object());
  return {};
}

// --- change feed ---

void State::append_event(std::string type, std::optional<std::string> item_ulid,
                         std::optional<std::string> folder_ulid, int64_t by, Json payload) {
  // The single way into the feed for folder and item changes. It calls touch itself, so callers
  // that append an event need no touch of their own.
  touch();
  ChangeInfo e;
  // Ids rise by one and are not reused. A cursor is the id of the last event a client has seen.
  e.id = next_event_id_++;
  e.type = std::move(type);
  e.item_ulid = std::move(item_ulid);
  e.folder_ulid = std::move(folder_ulid);
  // The actor's name is stored as it is at this moment, and event_json later shows this copy.
  e.actor = actor(by);
  e.payload = std::move(payload);
  e.occurred_at = now();
  events_.push_back(std::move(e));
  // A limit of 0 keeps all events. With a limit of 3, the fourth event drops event 1, the front
  // becomes 2 and oldest_cursor_ becomes 1: a client at cursor 1 can still read on from 2, while
  // one at 0 has missed an event.
  if (history_limit_ > 0 && events_.size() > history_limit_) {
    auto drop = events_.size() - history_limit_;
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
    oldest_cursor_ = events_.front().id - 1;
  }
}

// Returns the events after since, at most limit of them. With events 1 to 5, since 2 and limit 2,
// it gives 3 and 4, next_cursor 4 and has_more true. If nothing is new, next_cursor equals since.
Outcome<Json> State::changes_page(int64_t since, int64_t limit) const {
  // A cursor before the kept history would hide lost events, and one beyond the head was never
  // handed out; both call for a full resync.
  if (since < oldest_cursor_ || since > head()) {
    return std::unexpected(
        failure(410, "the cursor is no longer valid; a full resync is required", "cursor_gone"));
  }
  Json data = Json::array();
  int64_t next = since;
  bool more = false;
  for (const auto& e : events_) {
    if (e.id <= since) continue;
    // Reached only when one more event exists beyond a full page, so has_more is not set when the
    // page ends exactly at the last event.
    if (static_cast<int64_t>(data.size()) >= limit) {
      more = true;
      break;
    }
    data.push_back(event_json(e));
    next = e.id;
  }
  return Json{{"data", std::move(data)}, {"next_cursor", next}, {"has_more", more}};
}

// Drops the history but not the numbering. Any cursor below the head is then refused by
// changes_page, while the head itself still works and yields an empty page.
void State::lose_cursors() {
  touch();
  events_.clear();
  oldest_cursor_ = head();
}

// Trims at once and not only at the next event. Raising the limit or setting it to 0 does not
// bring dropped events back.
void State::set_history_limit(std::size_t events) {
  history_limit_ = events;
  touch();
  if (events > 0 && events_.size() > events) {
    auto drop = events_.size() - events;
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
    oldest_cursor_ = events_.front().id - 1;
  }
}

// --- uploads ---

Outcome<UploadSession*> State::create_upload(const Json& body, int64_t user) {
  // All fields are checked before a session is made, so a refused request leaves nothing behind.
  // The checks run in a fixed order, and the first that fails decides the answer.
  if (!body.is_object()) return std::unexpected(failure(422, "a JSON object is required"));
  // Finds a field of any type and treats null like an absent field; the checks below still have to
  // test the type.
  auto str = [&](const char* key) -> const Json* {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* filename = str("filename");
  if (!filename || !filename->is_string() || !util::valid_name(filename->get<std::string>())) {
    return std::unexpected(invalid("filename", "a valid file name is required"));
  }
  const Json* size_v = str("size");
  std::optional<int64_t> size = size_v ? json_int(*size_v) : std::nullopt;
  // Size 0 is allowed and leads to an upload with no chunks.
  if (!size || *size < 0) {
    return std::unexpected(invalid("size", "size must be a non-negative integer"));
  }
  if (*size > options_.max_upload_size) {
    return std::unexpected(
        failure(413, "the file is larger than the service accepts", "too_large"));
  }
  const Json* sha = str("sha256");
  if (!sha || !sha->is_string() || !util::is_sha256_hex(sha->get<std::string>())) {
    return std::unexpected(invalid("sha256", "sha256 must be 64 hexadecimal digits"));
  }
  const Json* chunk_v = str("chunk_size");
  std::optional<int64_t> chunk = chunk_v ? json_int(*chunk_v) : std::nullopt;
  if (!chunk || *chunk <= 0) {
    return std::unexpected(invalid("chunk_size", "chunk_size must be a positive integer"));
  }
  // Looks into the body directly, because the helper above cannot tell null from absent.
  for (const char* key : {"mime", "folder_ulid", "target_item_ulid", "parent_version_id"}) {
    // An absent value is left out of the request, never sent as null.
    if (auto v = body.find(key); v != body.end() && v->is_null()) {
      return std::unexpected(invalid(key, std::string(key) + " must be left out, not null"));
    }
  }
  for (const char* key : {"mime", "folder_ulid", "target_item_ulid"}) {
    if (const Json* v = str(key); v && !v->is_string()) {
      return std::unexpected(invalid(key, std::string(key) + " must be a string"));
    }
  }
  const Json* parent_version_v = str("parent_version_id");
  std::optional<int64_t> parent_version =
      parent_version_v ? json_int(*parent_version_v) : std::nullopt;
  // The field may be missing, but a value that is present must fit int64_t; otherwise a bad
  // version number would pass for none and switch off the conflict check in merge.
  if (parent_version_v && !parent_version) {
    return std::unexpected(invalid("parent_version_id", "parent_version_id must be an integer"));
  }
  const Json* folder_v = str("folder_ulid");
  const Json* target_v = str("target_item_ulid");
  if (!folder_v && !target_v) {
    return std::unexpected(invalid("folder_ulid", "folder_ulid or target_item_ulid is required"));
  }
  // A target item takes precedence: if one is given, the existence of folder_ulid is not checked,
  // and merge uses the target's own folder.
  if (target_v) {
    Item* target = item(target_v->get<std::string>());
    if (!target) return std::unexpected(not_found("target item"));
    if (const Lock* l = live_lock(*target); l && l->user != user) {
      return std::unexpected(locked_failure(409, lock_json(*target, *l, user)));
    }
  } else if (!folders_.contains(folder_v->get<std::string>())) {
    return std::unexpected(not_found("folder"));
  }

  UploadSession s;
  s.user = user;
  s.info.upload_id = util::make_ulid(now());
  s.info.status = "pending";
  s.info.filename = filename->get<std::string>();
  s.info.size = *size;
  int64_t proposed = *chunk;
  // The client only proposes a size. The answer carries the one that counts, either the forced
  // size or the proposal brought within the configured limits, and put_chunk measures each chunk
  // against it.
  s.info.chunk_size = forced_chunk_size > 0
                          ? forced_chunk_size
                          : std::clamp(proposed, options_.min_chunk_size, options_.max_chunk_size);
  // Division rounded up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 chunks, and 0 bytes give 3
  // / 4 = 0.
  s.info.total_chunks = (s.info.size + s.info.chunk_size - 1) / s.info.chunk_size;
  if (folder_v) s.info.folder_ulid = folder_v->get<std::string>();
  if (target_v) s.info.target_item_ulid = target_v->get<std::string>();
  s.info.parent_version_id = parent_version;
  // Lowered, as merge compares it as plain text with a digest computed here.
  s.sha256 = util::to_lower_ascii(sha->get<std::string>());
  if (const Json* m = str("mime")) s.mime = m->get<std::string>();
  s.created_at = now();
  s.expires_at = s.created_at + std::chrono::hours(24);
  auto id = s.info.upload_id;
  auto& stored = uploads_[id] = std::move(s);
  touch();
  return &stored;
}

// The common entry for put_chunk, complete_upload, poll_upload and cancel_upload, so ownership and
// expiry are checked in one place. Only a pending session expires; one that is processing or
// finished stays available for its result.
Outcome<UploadSession*> State::upload(const std::string& id, int64_t user) {
  auto it = uploads_.find(id);
  // Another user's session is as unknown as one that never existed.
  if (it == uploads_.end() || it->second.user != user) {
    return std::unexpected(not_found("upload"));
  }
  if (it->second.info.status == "pending" && it->second.expires_at <= now()) {
    uploads_.erase(it);
    touch();
    return std::unexpected(not_found("upload"));
  }
  return &it->second;
}

// Stores one chunk after checking it against its own digest and its expected length. Chunks may
// come in any order, and sending an index again replaces the earlier bytes.
Outcome<void> State::put_chunk(const std::string& id, int64_t user, int64_t index,
                               const std::string& sha256_header, std::string data) {
  auto s = upload(id, user);
  if (!s) return std::unexpected(s.error());
  UploadSession& session = **s;
  if (session.info.status != "pending") {
    return std::unexpected(failure(409, "the upload takes no more chunks", "upload_not_pending"));
  }
  // Must come before the length is worked out, which for an index past the end would be negative.
  if (index < 0 || index >= session.info.total_chunks) {
    return std::unexpected(invalid("index", "chunk index out of range"));
  }
  if (!util::is_sha256_hex(sha256_header)) {
    return std::unexpected(
        invalid("Content-SHA256", "the Content-SHA256 header must hold 64 hexadecimal digits"));
  }
  // Checked before the length, so a chunk damaged on its way is reported as a digest mismatch even
  // if bytes are missing.
  if (util::sha256_hex(data) != util::to_lower_ascii(sha256_header)) {
    return std::unexpected(failure(422, "the chunk does not match its SHA-256", "sha256_mismatch"));
  }
  // Only the last chunk may be shorter. For 10 bytes in chunks of 4, index 2 gives min(4, 10 - 8)
  // = 2.
  int64_t expected =
      std::min(session.info.chunk_size, session.info.size - index * session.info.chunk_size);
  if (static_cast<int64_t>(data.size()) != expected) {
    auto f = failure(
        422, "chunk " + std::to_string(index) + " must be " + std::to_string(expected) + " bytes",
        "chunk_size_mismatch");
    return std::unexpected(f);
  }
  std::string digest = util::to_lower_ascii(sha256_header);
  session.chunks[index] =
      Chunk{std::move(digest), std::make_shared<const std::string>(std::move(data))};
  touch();
  return {};
}

// Joins the chunks and turns them into an item or a version. It returns nothing: success and
// failure are both written into the session, which the client reads from the answer.
// complete_upload makes sure that all chunks are there before this runs.
void State::merge(UploadSession& s) {
  touch();
  // A failed session keeps its reason but not its bytes, so it cannot be completed again; the
  // client has to begin a new upload.
  auto fail = [&](std::string code) {
    s.info.status = "failed";
    s.info.error_code = std::move(code);
    s.chunks.clear();
  };
  // Works once: the code is copied and cleared, so the next merge runs normally.
  if (fail_next_merge) {
    auto code = *fail_next_merge;
    fail_next_merge.reset();
    return fail(code);
  }
  auto data = std::make_shared<std::string>();
  data->reserve(static_cast<std::size_t>(s.info.size));
  // The bytes come out right only because the chunks are kept in index order, whatever order they
  // arrived in.
  for (const auto& [index, chunk] : s.chunks) data->append(*chunk.data);
  s.chunks.clear();
  // Each chunk was checked on arrival; this checks the joined file against the digest announced in
  // create_upload.
  if (util::sha256_hex(*data) != s.sha256) return fail("sha256_mismatch");

  std::shared_ptr<const std::string> content = std::move(data);
  const Item* result = nullptr;
  if (s.info.target_item_ulid) {
    Item* target = item(*s.info.target_item_ulid);
    if (!target) return fail("target_not_found");
    // Without a parent version there is nothing to compare, and the upload simply becomes the next
    // version. With parent 3 and current version 4 the upload is stale.
    bool stale = s.info.parent_version_id && *s.info.parent_version_id != target->current().number;
    if (stale) {
      // Someone else changed the item since the client read it: keep both as siblings.
      auto made = create_item(target->folder, conflict_copy_name(target->folder, target->name),
                              content, s.user, std::nullopt);
      if (!made) return fail("conflict_copy_failed");
      s.info.was_conflict = true;
      result = *made;
    } else {
      auto v = add_version(target->ulid, content, s.user, std::nullopt);
      if (!v) return fail("target_not_found");
      result = target;
    }
    if (s.info.was_conflict) s.info.original_item_ulid = target->ulid;
  } else {
    const std::string& folder_ulid = *s.info.folder_ulid;
    if (!folders_.contains(folder_ulid)) return fail("folder_not_found");
    // A name that is already taken does not fail the upload. The new file is stored beside the old
    // one as a conflict copy, and the session names the older item as the original.
    const Item* existing = item_named(folder_ulid, s.info.filename);
    std::string name =
        existing ? conflict_copy_name(folder_ulid, s.info.filename) : s.info.filename;
    auto made = create_item(folder_ulid, name, content, s.user, std::nullopt);
    if (!made) return fail("create_failed");
    result = *made;
    if (existing) {
      s.info.was_conflict = true;
      s.info.original_item_ulid = existing->ulid;
    }
  }
  // Reached only when an item was stored, so a completed session always has an item id and a
  // version number.
  s.info.item_ulid = result->ulid;
  s.version_number = result->current().number;
  s.info.status = "completed";
  s.completed_at = now();
}

// Puts the mark before the last extension: "report.pdf" becomes "report (conflict copy DATE).pdf"
// with the current day for DATE. A dot in first place does not begin an extension, so ".env" gets
// the mark at its end.
std::string State::conflict_copy_name(const std::string& folder_ulid,
                                      const std::string& name) const {
  auto dot = name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = has_ext ? name.substr(dot) : "";
  std::string date = util::time_text(now()).substr(0, 10);
  // The first try has no number and the next ones get 2, 3 and so on. The loop ends because a
  // folder holds a finite number of names.
  for (int n = 1;; ++n) {
    std::string candidate = stem + " (conflict copy " + date +
                            (n > 1 ? " " + std::to_string(n) : std::string()) + ")" + ext;
    if (!item_named(folder_ulid, candidate)) return candidate;
  }
}

// Closes the upload once all chunks are there, and otherwise names the missing ones and leaves the
// session pending, so the client can send them and ask again.
Outcome<UploadSession*> State::complete_upload(const std::string& id, int64_t user) {
  auto s = upload(id, user);
  if (!s) return s;
  UploadSession& session = **s;
  if (session.info.status != "pending") return &session;  // asking twice changes nothing
  std::vector<int64_t> missing;
  for (int64_t i = 0; i < session.info.total_chunks; ++i) {
    if (!session.chunks.contains(i)) missing.push_back(i);
  }
  if (!missing.empty()) {
    auto f = failure(422, "chunks are missing", "chunks_missing");
    f.body["missing_chunks"] = missing;
    return std::unexpected(f);
  }
  // Asked again because the lock may have been taken after create_upload. A target that has been
  // deleted is no refusal here; merge records it as target_not_found.
  if (session.info.target_item_ulid) {
    if (Item* target = item(*session.info.target_item_ulid)) {
      if (const Lock* l = live_lock(*target); l && l->user != user) {
        return std::unexpected(locked_failure(409, lock_json(*target, *l, user)));
      }
    }
  }
  touch();
  // 0 merges within this call. A higher number leaves the session processing, and that many polls
  // are needed before the result appears.
  if (merge_polls > 0) {
    session.info.status = "processing";
    session.polls_left = merge_polls;
  } else {
    merge(session);
  }
  return &session;
}

// Polling is what drives the merge forward, not time. With merge_polls 2 the first poll still
// answers processing, and the second merges and already returns the result. For sessions in
// another state it only reads.
Outcome<UploadSession*> State::poll_upload(const std::string& id, int64_t user) {
  auto s = upload(id, user);
  if (!s) return s;
  UploadSession& session = **s;
  if (session.info.status == "processing") {
    touch();
    if (--session.polls_left <= 0) merge(session);
  }
  return &session;
}

// Refused only while a merge is outstanding. A completed or failed session can be removed too; the
// item that a completed one made stays.
Outcome<void> State::cancel_upload(const std::string& id, int64_t user) {
  auto s = upload(id, user);
  if (!s) return std::unexpected(s.error());
  if ((*s)->info.status == "processing") {
    return std::unexpected(failure(409, "the upload is being merged", "upload_processing"));
  }
  uploads_.erase(id);
  touch();
  return {};
}

// The received chunks are worked out from the stored ones for each call. merge clears those, so a
// finished upload lists none.
std::vector<UploadInfo> State::uploads() const {
  std::vector<UploadInfo> out;
  for (const auto& [id, s] : uploads_) {
    UploadInfo info = s.info;
    for (const auto& [index, bytes] : s.chunks) info.received_chunks.push_back(index);
    out.push_back(std::move(info));
  }
  return out;
}

// --- subscriptions ---

Json State::replace_subscriptions(Device& device, const Json& body, ApiFailure* refusal) {
  // Only a body of the wrong shape is refused as a whole, through refusal and a null result, with
  // the device's list left as it was. Bad entries are returned under rejected with a reason while
  // the good ones are taken.
  if (!body.is_object() || !body.contains("subscriptions") || !body["subscriptions"].is_array()) {
    *refusal = invalid("subscriptions", "subscriptions must be an array");
    return nullptr;
  }
  std::vector<SubscriptionInfo> accepted;
  Json rejected = Json::array();
  std::set<std::optional<std::string>> seen;
  for (const auto& entry : body["subscriptions"]) {
    auto reject = [&](const char* reason) {
      rejected.push_back(Json{{"entry", entry}, {"reason", reason}});
    };
    if (!entry.is_object()) {
      reject("invalid");
      continue;
    }
    SubscriptionInfo sub;
    auto f = entry.find("folder_ulid");
    // An absent or null folder_ulid is valid and gives a subscription without a folder.
    if (f != entry.end() && !f->is_null()) {
      if (!f->is_string()) {
        reject("invalid");
        continue;
      }
      sub.folder_ulid = f->get<std::string>();
    }
    auto inc = entry.find("include_subfolders");
    if (inc != entry.end()) {
      if (!inc->is_boolean()) {
        reject("invalid");
        continue;
      }
      sub.include_subfolders = inc->get<bool>();
    }
    if (sub.folder_ulid && !folders_.contains(*sub.folder_ulid)) {
      reject("folder_not_found");
      continue;
    }
    // Tested last, so a rejected entry does not block a later valid one for the same folder. Only
    // the folder counts: a second entry that differs just in include_subfolders is a duplicate,
    // and the first one wins.
    if (!seen.insert(sub.folder_ulid).second) {
      reject("duplicate");
      continue;
    }
    accepted.push_back(std::move(sub));
  }
  // Replaces the whole list, so an empty array, or one with only rejected entries, leaves the
  // device without subscriptions.
  device.subscriptions = accepted;
  touch();
  Json data = Json::array();
  for (const auto& s : accepted) data.push_back(subscription_json(s));
  return Json{{"data", std::move(data)}, {"rejected", std::move(rejected)}};
}

// --- JSON forms ---

Json State::actor_json(int64_t id) const {
  auto a = actor(id);
  return Json{{"id", a.id}, {"name", a.name}};
}

// The viewer affects only is_own; the other fields are the same for each user.
Json State::lock_json(const Item& item, const Lock& lock, int64_t viewer) const {
  return Json{{"item_ulid", item.ulid},
              {"locked_by", actor_json(lock.user)},
              {"is_own", lock.user == viewer},
              {"locked_at", util::time_text(lock.locked_at)},
              {"expires_at", util::time_text(lock.expires_at)}};
}

// Has the same fields as write_item_json, so a change to one has to be made in the other too. An
// expired lock is shown as null.
Json State::item_json(const Item& item, int64_t viewer) const {
  auto ext = util::extension_of(item.name);
  const Lock* lock = live_lock(item);
  return Json{{"ulid", item.ulid},
              {"name", item.name},
              {"mime_type", util::mime_type_of(item.name)},
              {"size_bytes", static_cast<int64_t>(item.current().data->size())},
              {"extension", ext ? Json(*ext) : Json(nullptr)},
              {"folder_ulid", item.folder},
              {"created_by", actor_json(item.created_by)},
              {"created_at", util::time_text(item.created_at)},
              {"updated_at", util::time_text(item.updated_at)},
              {"thumbnail_url", nullptr},
              {"version_number", item.current().number},
              {"lock", lock ? lock_json(item, *lock, viewer) : Json(nullptr)},
              {"sha256", item.current().sha256}};
}

// Writes an item straight to text without building a Json value for it. Each key has to be
// followed by exactly one value, which is why the lock branch below writes an explicit null.
void State::write_item_json(JsonText& out, const Item& item, int64_t viewer) const {
  auto ext = util::extension_of(item.name);
  const Lock* lock = live_lock(item);
  // Writes a whole object as the value of a key that the caller has just written.
  auto actor_of = [&](int64_t id) {
    auto a = actor(id);
    out.begin_object().key("id").number(a.id).key("name").string(a.name).end_object();
  };
  out.begin_object();
  out.key("ulid").string(item.ulid).key("name").string(item.name);
  out.key("mime_type").string(util::mime_type_of(item.name));
  out.key("size_bytes").number(static_cast<int64_t>(item.current().data->size()));
  out.key("extension").string_or_null(ext);
  out.key("folder_ulid").string(item.folder);
  out.key("created_by");
  actor_of(item.created_by);
  out.key("created_at").string(util::time_text(item.created_at));
  out.key("updated_at").string(util::time_text(item.updated_at));
  out.key("thumbnail_url").null();
  out.key("version_number").number(item.current().number);
  out.key("lock");
  if (lock) {
    out.begin_object().key("item_ulid").string(item.ulid).key("locked_by");
    actor_of(lock->user);
    out.key("is_own").boolean(lock->user == viewer);
    out.key("locked_at").string(util::time_text(lock->locked_at));
    out.key("expires_at").string(util::time_text(lock->expires_at));
    out.end_object();
  } else {
    out.null();
  }
  out.key("sha256").string(item.current().sha256);
  out.end_object();
}

// Lists the versions from newest to oldest, the reverse of the order in which they are stored.
Json State::version_list_json(const Item& item) const {
  Json out = Json::array();
  for (auto it = item.versions.rbegin(); it != item.versions.rend(); ++it) {
    out.push_back(Json{{"version_number", it->number},
                       {"size_bytes", static_cast<int64_t>(it->data->size())},
                       {"sha256", it->sha256},
                       {"comment", it->comment ? Json(*it->comment) : Json(nullptr)},
                       {"created_by", actor_json(it->by)},
                       {"created_at", util::time_text(it->at)},
                       {"is_current", it->number == item.current().number}});
  }
  return out;
}

Json State::folder_json(const Folder& f) const {
  auto info = folder_info(f);
  return Json{{"ulid", f.ulid},
              {"name", f.name},
              {"parent_ulid", f.parent ? Json(*f.parent) : Json(nullptr)},
              {"system_generated", f.system_generated},
              {"private", f.is_private},
              {"items_count", info.items_count},
              {"children_count", info.children_count},
              {"created_at", util::time_text(f.created_at)},
              {"updated_at", util::time_text(f.updated_at)}};
}

// Groups the folders by parent in one pass, sorts each group by name without regard to case, and
// then fills the tree from the top level down.
Json State::folder_tree_json() const {
  std::map<std::optional<std::string>, std::vector<const Folder*>> children;
  for (const auto& [ulid, f] : folders_) children[f.parent].push_back(&f);
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(), [](const Folder* a, const Folder* b) {
      auto la = util::to_lower_ascii(a->name);
      auto lb = util::to_lower_ascii(b->name);
      return la != lb ? la < lb : a->ulid < b->ulid;
    });
  }
  // Iterative, so that a deep tree cannot exhaust the stack.
  struct Frame {
    const Folder* folder;
    Json* out;
  };
  Json roots = Json::array();
  std::vector<Frame> stack;
  auto push_children = [&](const std::optional<std::string>& parent, Json& into) {
    auto it = children.find(parent);
    if (it == children.end()) return;
    // The room is reserved up front, so the array does not grow and move its elements while
    // pointers into them are being put on the stack.
    into.get_ref<Json::array_t&>().reserve(it->second.size());
    for (const Folder* f : it->second) {
      into.push_back(Json{{"ulid", f->ulid},
                          {"name", f->name},
                          {"children", Json::array()},
                          {"has_children", children.contains(f->ulid)},
                          {"system_generated", f->system_generated}});
      // Remembers where this folder's own children belong. The order of siblings is already fixed
      // by the array, so it does not matter that the stack takes the last one first.
      stack.push_back(Frame{f, &into.back()["children"]});
    }
  };
  push_children(std::nullopt, roots);
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    push_children(frame.folder->ulid, *frame.out);
  }
  return roots;
}

// The chunk lists depend on the status. A pending upload shows what is there and what is missing;
// a processing or completed one shows all as received, even though merge has dropped the chunks; a
// failed one shows two empty lists.
Json State::upload_json(const UploadSession& s, int64_t viewer) const {
  Json received = Json::array();
  Json missing = Json::array();
  for (int64_t i = 0; i < s.info.total_chunks; ++i) {
    if (s.chunks.contains(i) || (s.info.status != "pending" && s.info.status != "failed")) {
      received.push_back(i);
    } else if (s.info.status == "pending") {
      missing.push_back(i);
    }
  }
  Json item_v = nullptr;
  if (s.info.item_ulid) {
    // The item may have been deleted since the upload finished; item is then null although the
    // upload remains completed.
    auto it = items_.find(*s.info.item_ulid);
    if (it != items_.end()) item_v = item_json(it->second, viewer);
  }
  return Json{
      {"upload_id", s.info.upload_id},
      {"status", s.info.status},
      {"filename", s.info.filename},
      {"total_size_bytes", s.info.size},
      {"chunk_size_bytes", s.info.chunk_size},
      {"total_chunks", s.info.total_chunks},
      {"received_chunks", std::move(received)},
      {"missing_chunks", std::move(missing)},
      {"expires_at", util::time_text(s.expires_at)},
      {"completed_at", s.completed_at ? Json(util::time_text(*s.completed_at)) : Json(nullptr)},
      {"item", std::move(item_v)},
      {"version_number", s.version_number ? Json(*s.version_number) : Json(nullptr)},
      {"was_conflict", s.info.status == "completed" ? Json(s.info.was_conflict) : Json(nullptr)},
      {"original_item_ulid",
       s.info.original_item_ulid ? Json(*s.info.original_item_ulid) : Json(nullptr)},
      {"error_code", s.info.error_code ? Json(*s.info.error_code) : Json(nullptr)}};
}

// Leaves out the device's token, so dump, which builds on this, does not show it either.
Json State::device_json(const Device& d) const {
  return Json{
      {"id", d.info.id},
      {"name", d.info.name},
      {"device_os", d.info.device_os},
      {"device_hostname", d.info.device_hostname},
      {"app_version", d.info.app_version ? Json(*d.info.app_version) : Json(nullptr)},
      {"last_used_at", d.last_used_at ? Json(util::time_text(*d.last_used_at)) : Json(nullptr)},
      {"scopes", d.info.scopes}};
}

Json State::event_json(const ChangeInfo& e) const {
  return Json{{"id", e.id},
              {"type", e.type},
              {"item_ulid", e.item_ulid ? Json(*e.item_ulid) : Json(nullptr)},
              {"folder_ulid", e.folder_ulid ? Json(*e.folder_ulid) : Json(nullptr)},
              {"actor", Json{{"id", e.actor.id}, {"name", e.actor.name}}},
              {"payload", e.payload},
              {"occurred_at", util::time_text(e.occurred_at)}};
}

Json State::subscription_json(const SubscriptionInfo& s) const {
  return Json{{"folder_ulid", s.folder_ulid ? Json(*s.folder_ulid) : Json(nullptr)},
              {"include_subfolders", s.include_subfolders}};
}

// The counts come from the two indexes and cover direct items and subfolders only, not the whole
// tree below.
FolderInfo State::folder_info(const Folder& f) const {
  FolderInfo info;
  info.ulid = f.ulid;
  info.name = f.name;
  info.parent_ulid = f.parent;
  info.system_generated = f.system_generated;
  info.is_private = f.is_private;
  info.created_by = actor(f.created_by);
  if (auto ids = items_by_folder_.find(f.ulid); ids != items_by_folder_.end()) {
    info.items_count = static_cast<decltype(info.items_count)>(ids->second.size());
  }
  if (auto children = folders_by_parent_.find(f.ulid); children != folders_by_parent_.end()) {
    info.children_count = static_cast<decltype(info.children_count)>(children->second.size());
  }
  return info;
}

// The typed counterpart of item_json, with all versions from oldest to newest. The versions carry
// size and digest but not the bytes.
ItemInfo State::item_info(const Item& item) const {
  ItemInfo info;
  info.ulid = item.ulid;
  info.name = item.name;
  info.folder_ulid = item.folder;
  info.mime_type = util::mime_type_of(item.name);
  info.extension = util::extension_of(item.name);
  info.size_bytes = static_cast<int64_t>(item.current().data->size());
  info.version_number = item.current().number;
  info.sha256 = item.current().sha256;
  info.created_by = actor(item.created_by);
  info.created_at = item.created_at;
  info.updated_at = item.updated_at;
  if (const Lock* l = live_lock(item))
    info.lock = LockInfo{actor(l->user), l->locked_at, l->expires_at};
  for (const auto& v : item.versions) {
    info.versions.push_back(VersionInfo{v.number, static_cast<int64_t>(v.data->size()), v.sha256,
                                        v.comment, actor(v.by), v.at});
  }
  return info;
}

// Gathers the whole state in one value. cursor and oldest_cursor mark the range of cursors that
// changes_page accepts at this moment.
Json State::dump() const {
  Json folders = Json::array();
  for (const auto& [ulid, f] : folders_) folders.push_back(folder_json(f));
  Json items = Json::array();
  for (const auto& [ulid, it] : items_) {
    // There is no real viewer here, so id 0 is passed; is_own in a lock is then true only for a
    // lock held by user 0.
    auto j = item_json(it, 0);
    j["versions"] = version_list_json(it);
    items.push_back(std::move(j));
  }
  Json users = Json::array();
  for (const auto& [id, name] : users_) users.push_back(Json{{"id", id}, {"name", name}});
  Json devices = Json::array();
  for (const auto& [token, d] : devices_) {
    auto j = device_json(d);
    j["user_id"] = d.info.user_id;
    j["revoked"] = d.info.revoked;
    Json subs = Json::array();
    for (const auto& s : d.subscriptions) subs.push_back(subscription_json(s));
    j["subscriptions"] = std::move(subs);
    devices.push_back(std::move(j));
  }
  Json uploads = Json::array();
  // Each upload is shown as its own user would see it, so is_own in an item's lock refers to that
  // user.
  for (const auto& [id, s] : uploads_) uploads.push_back(upload_json(s, s.user));
  return Json{{"users", std::move(users)},
              {"devices", std::move(devices)},
              {"folders", std::move(folders)},
              {"items", std::move(items)},
              {"cursor", head()},
              {"oldest_cursor", oldest_cursor_},
              {"uploads", std::move(uploads)}};
}

}  // namespace ovra_fake
