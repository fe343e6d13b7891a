// The model's saved form (State::saved_form) and its reading back (State::restore).
//
// Times are kept as nanoseconds since the epoch, so that they come back exactly; contents are
// kept apart, named by their SHA-256.
#include <stdexcept>
#include <utility>

#include "state.h"
#include "util.h"

namespace ovra_fake {
namespace {

constexpr char kFormat[] = "ovra-fake-service state";
// `restore` accepts this number alone, so a change to the members that `saved_form` writes and
// `restore` demands has to raise it, or an older file fails later with a less telling message.
constexpr int64_t kVersion = 1;

// The count is in the clock type's own unit, while `Reader::time` reads the number as nanoseconds;
// the two agree only as long as `Time` ticks in nanoseconds.
int64_t ns(Time t) { return t.time_since_epoch().count(); }

// An unset value is written as null instead of being left out, because `Reader::at` treats an
// absent member as an error even for optional ones.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A reading error: where in the file, and what is wrong there.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object; every miss names the member's place ("items[3].folder").
class Reader {
 public:
  // Only a reference to `j` is kept, so the JSON must outlive the reader and any reader made from
  // it. An empty `where` stands for the top of the document, and the check here lets the other
  // methods take an object for granted.
  Reader(const Json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) throw Bad((where_.empty() ? "the whole" : where_) + ": not an object");
  }

  // The one lookup the typed getters go through: a missing member throws, while a null one is
  // returned and left to the caller to judge.
  const Json& at(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end()) throw Bad(place(key) + ": missing");
    return *it;
  }
  // Places grow as readers nest: "items" at the top, "items[3]" from `element`, then
  // "items[3].versions[0]" and finally "items[3].versions[0].sha256" in the message.
  std::string place(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

  std::string text(const char* key) const {
    const Json& v = at(key);
    if (!v.is_string()) throw Bad(place(key) + ": not a text");
    return v.get<std::string>();
  }
  // Null gives nullopt, but a missing member or one of another type still throws, so a misspelt
  // name is not taken for an unset value.
  std::optional<std::string> opt_text(const char* key) const {
    if (at(key).is_null()) return std::nullopt;
    return text(key);
  }
  // `json_int` yields no value for what it cannot take as an integer, and that becomes an error
  // here rather than a rounded or default number.
  int64_t number(const char* key) const {
    auto v = json_int(at(key));
    if (!v) throw Bad(place(key) + ": not a whole number");
    return *v;
  }
  std::optional<int64_t> opt_number(const char* key) const {
    if (at(key).is_null()) return std::nullopt;
    return number(key);
  }
  bool flag(const char* key) const {
    const Json& v = at(key);
    if (!v.is_boolean()) throw Bad(place(key) + ": not true or false");
    return v.get<bool>();
  }
  Time time(const char* key) const { return Time(std::chrono::nanoseconds(number(key))); }
  std::optional<Time> opt_time(const char* key) const {
    if (at(key).is_null()) return std::nullopt;
    return time(key);
  }
  const Json& list(const char* key) const {
    const Json& v = at(key);
    if (!v.is_array()) throw Bad(place(key) + ": not a list");
    return v;
  }
  Reader object(const char* key) const { return Reader(at(key), place(key)); }
  // The index is not checked against the list, so callers must keep `i` below `list(key).size()`,
  // as the loops in `restore` do.
  Reader element(const char* key, std::size_t i) const {
    return Reader(list(key)[i], place(key) + "[" + std::to_string(i) + "]");
  }
  // For errors that concern several members of one object together, where no single `place` fits.
  const std::string& where() const { return where_; }

 private:
  const Json& j_;
  std::string where_;
};

Json actor_saved(const Actor& a) { return Json{{"id", a.id}, {"name", a.name}}; }

}  // namespace

// Builds the JSON and fills `blobs` alongside it: the JSON names a content by its SHA-256 only, so
// the two must be stored together for `restore` to find the bytes again. The lookup tables by
// folder and by parent are not written, since `restore` rebuilds them from the folders and items.
Json State::saved_form(Blobs& blobs) const {
  Json users = Json::array();
  for (const auto& [id, name] : users_) users.push_back(Json{{"id", id}, {"name", name}});

  Json devices = Json::array();
  // The token is the map's key and not part of the device's info, so it has to be written as a
  // member of its own; `restore` uses it as the key again.
  for (const auto& [token, d] : devices_) {
    Json subs = Json::array();
    for (const auto& s : d.subscriptions) {
      subs.push_back(
          Json{{"folder_ulid", opt(s.folder_ulid)}, {"include_subfolders", s.include_subfolders}});
    }
    devices.push_back(
        Json{{"token", token},
             {"id", d.info.id},
             {"user_id", d.info.user_id},
             {"name", d.info.name},
             {"device_os", d.info.device_os},
             {"device_hostname", d.info.device_hostname},
             {"app_version", opt(d.info.app_version)},
             {"scopes", d.info.scopes},
             {"revoked", d.info.revoked},
             {"created_at", ns(d.created_at)},
             {"last_used_at", d.last_used_at ? Json(ns(*d.last_used_at)) : Json(nullptr)},
             {"subscriptions", std::move(subs)}});
  }

  Json folders = Json::array();
  for (const auto& [ulid, f] : folders_) {
    folders.push_back(Json{{"ulid", f.ulid},
                           {"name", f.name},
                           {"parent", opt(f.parent)},
                           {"system_generated", f.system_generated},
                           {"private", f.is_private},
                           {"created_by", f.created_by},
                           {"created_at", ns(f.created_at)},
                           {"updated_at", ns(f.updated_at)}});
  }

  Json items = Json::array();
  for (const auto& [ulid, it] : items_) {
    // Versions keep their order in the list, which matters: `restore` refuses a list whose numbers
    // do not rise.
    Json versions = Json::array();
    for (const auto& v : it.versions) {
      blobs.emplace(v.sha256, v.data);
      versions.push_back(Json{{"number", v.number},
                              {"sha256", v.sha256},
                              {"comment", opt(v.comment)},
                              {"by", v.by},
                              {"at", ns(v.at)}});
    }
    // Stays null for an unlocked item, which `restore` tells apart from a lock object.
    Json lock = nullptr;
    if (it.lock) {
      lock = Json{{"user", it.lock->user},
                  {"locked_at", ns(it.lock->locked_at)},
                  {"expires_at", ns(it.lock->expires_at)}};
    }
    items.push_back(Json{{"ulid", it.ulid},
                         {"name", it.name},
                         {"folder", it.folder},
                         {"created_by", it.created_by},
                         {"created_at", ns(it.created_at)},
                         {"updated_at", ns(it.updated_at)},
                         {"versions", std::move(versions)},
                         {"lock", std::move(lock)}});
  }

  Json events = Json::array();
  for (const auto& e : events_) {
    events.push_back(Json{{"id", e.id},
                          {"type", e.type},
                          {"item_ulid", opt(e.item_ulid)},
                          {"folder_ulid", opt(e.folder_ulid)},
                          {"actor", actor_saved(e.actor)},
                          {"payload", e.payload},
                          {"occurred_at", ns(e.occurred_at)}});
  }

  Json uploads = Json::array();
  // Unfinished uploads are kept too, with the chunks received so far, and the chunk's index is
  // saved beside its hash because the map's key would otherwise be lost.
  for (const auto& [id, s] : uploads_) {
    Json chunks = Json::array();
    for (const auto& [index, chunk] : s.chunks) {
      blobs.emplace(chunk.sha256, chunk.data);
      chunks.push_back(Json{{"index", index}, {"sha256", chunk.sha256}});
    }
    const UploadInfo& i = s.info;
    uploads.push_back(Json{
        {"upload_id", i.upload_id},
        {"status", i.status},
        {"filename", i.filename},
        {"size", i.size},
        {"chunk_size", i.chunk_size},
        {"total_chunks", i.total_chunks},
        {"folder_ulid", opt(i.folder_ulid)},
        {"target_item_ulid", opt(i.target_item_ulid)},
        {"parent_version_id", i.parent_version_id ? Json(*i.parent_version_id) : Json(nullptr)},
        {"item_ulid", opt(i.item_ulid)},
        {"was_conflict", i.was_conflict},
        {"original_item_ulid", opt(i.original_item_ulid)},
        {"error_code", opt(i.error_code)},
        {"user", s.user},
        {"sha256", s.sha256},
        {"mime", opt(s.mime)},
        {"chunks", std::move(chunks)},
        {"created_at", ns(s.created_at)},
        {"expires_at", ns(s.expires_at)},
        {"completed_at", s.completed_at ? Json(ns(*s.completed_at)) : Json(nullptr)},
        {"version_number", s.version_number ? Json(*s.version_number) : Json(nullptr)},
        {"polls_left", s.polls_left}});
  }

  // Pairing codes, web sessions, login links and the test switches such as `merge_polls` have no
  // member here; `restore` carries them over from the running object instead.
  return Json{{"format", kFormat},
              {"version", kVersion},
              {"clock_offset_seconds", clock_offset_.count()},
              {"next_user_id", next_user_id_},
              {"users", std::move(users)},
              {"devices", std::move(devices)},
              {"folders", std::move(folders)},
              {"items", std::move(items)},
              {"next_event_id", next_event_id_},
              {"oldest_cursor", oldest_cursor_},
              {"history_limit", history_limit_},
              {"events", std::move(events)},
              {"uploads", std::move(uploads)}};
}

// Reads everything into a separate `s` and replaces `*this` only at the very end, so an error at
// any place in the file returns a message and leaves the current model as it was. The checks also
// keep the rules that the rest of the model can then rely on: unique keys, existing parents and
// rising numbers.
std::expected<void, std::string> State::restore(const Json& saved, const BlobReader& blob) {
  State s(options_);
  // The constructor may have set up users from the options; without this they would mix with the
  // saved ones.
  s.users_.clear();
  // Turns a content that cannot be fetched into a `Bad` that names the member asking for it, so it
  // ends in the same catch as a malformed member.
  auto content = [&](const std::string& sha256, const std::string& where) {
    auto data = blob(sha256);
    if (!data) throw Bad(where + ": " + data.error());
    return *data;
  };
  try {
    Reader top(saved, "");
    // Format and version come first, so that a foreign or differently laid out file is reported as
    // such and not as some missing member.
    if (top.text("format") != kFormat) throw Bad("format: not \"" + std::string(kFormat) + "\"");
    if (top.number("version") != kVersion) {
      throw Bad("version " + std::to_string(top.number("version")) + " is not " +
                std::to_string(kVersion));
    }
    s.clock_offset_ = std::chrono::seconds(top.number("clock_offset_seconds"));

    for (std::size_t i = 0; i < top.list("users").size(); ++i) {
      Reader u = top.element("users", i);
      s.users_[u.number("id")] = u.text("name");
    }
    s.next_user_id_ = top.number("next_user_id");
    // The map is ordered by id, so its last entry has the highest one. With users 1 and 4 the next
    // id must be at least 5, or a new user would take an id already in use.
    if (!s.users_.empty() && s.next_user_id_ <= s.users_.rbegin()->first) {
      throw Bad("next_user_id: not above every user's id");
    }

    for (std::size_t i = 0; i < top.list("devices").size(); ++i) {
      Reader d = top.element("devices", i);
      Device dev;
      dev.info.id = d.text("id");
      dev.info.user_id = d.number("user_id");
      dev.info.name = d.text("name");
      dev.info.device_os = d.text("device_os");
      dev.info.device_hostname = d.text("device_hostname");
      dev.info.app_version = d.opt_text("app_version");
      // `Reader` wraps objects only, so the elements of this list of plain strings are checked by
      // hand.
      for (const auto& scope : d.list("scopes")) {
        if (!scope.is_string()) throw Bad(d.place("scopes") + ": not a list of texts");
        dev.info.scopes.push_back(scope.get<std::string>());
      }
      dev.info.revoked = d.flag("revoked");
      dev.created_at = d.time("created_at");
      dev.last_used_at = d.opt_time("last_used_at");
      for (std::size_t k = 0; k < d.list("subscriptions").size(); ++k) {
        Reader sub = d.element("subscriptions", k);
        dev.subscriptions.push_back(
            SubscriptionInfo{sub.opt_text("folder_ulid"), sub.flag("include_subfolders")});
      }
      // `emplace` leaves the first device in place when the token is already known, and its false
      // result is what reveals the duplicate.
      if (!s.devices_.emplace(d.text("token"), std::move(dev)).second) {
        throw Bad(d.place("token") + ": given twice");
      }
    }

    for (std::size_t i = 0; i < top.list("folders").size(); ++i) {
      Reader r = top.element("folders", i);
      Folder f;
      f.ulid = r.text("ulid");
      f.name = r.text("name");
      f.parent = r.opt_text("parent");
      f.system_generated = r.flag("system_generated");
      f.is_private = r.flag("private");
      f.created_by = r.number("created_by");
      f.created_at = r.time("created_at");
      f.updated_at = r.time("updated_at");
      // Rebuilds the index from parent to child names; folders without a parent share the nullopt
      // entry, so their names must differ from one another as well.
      auto& siblings = s.folders_by_parent_[f.parent];
      if (!siblings.emplace(f.name, f.ulid).second) {
        throw Bad(r.place("name") + ": \"" + f.name + "\" twice in one folder");
      }
      // A copy, because `f` is moved from in the next call and the error message still needs the
      // ulid.
      std::string ulid = f.ulid;
      if (!s.folders_.emplace(ulid, std::move(f)).second) {
        throw Bad(r.place("ulid") + ": " + ulid + " given twice");
      }
    }
    // A second pass, since a folder may stand in the list before its parent; checking during the
    // first would refuse a valid file for its order alone.
    for (std::size_t i = 0; i < top.list("folders").size(); ++i) {
      Reader r = top.element("folders", i);
      auto parent = r.opt_text("parent");
      if (parent && !s.folders_.contains(*parent)) {
        throw Bad(r.place("parent") + ": no folder " + *parent);
      }
    }

    for (std::size_t i = 0; i < top.list("items").size(); ++i) {
      Reader r = top.element("items", i);
      Item it;
      it.ulid = r.text("ulid");
      it.name = r.text("name");
      it.folder = r.text("folder");
      // Folders are complete by now, so this can be checked at once. Items must therefore be read
      // after the folders.
      if (!s.folders_.contains(it.folder))
        throw Bad(r.place("folder") + ": no folder " + it.folder);
      it.created_by = r.number("created_by");
      it.created_at = r.time("created_at");
      it.updated_at = r.time("updated_at");
      for (std::size_t k = 0; k < r.list("versions").size(); ++k) {
        Reader v = r.element("versions", k);
        Version version;
        version.number = v.number("number");
        // Numbers may skip but not repeat or fall: 1, 2, 5 passes, while 1, 3, 3 fails at
        // versions[2].number.
        if (!it.versions.empty() && version.number <= it.versions.back().number) {
          throw Bad(v.place("number") + ": not above the version before");
        }
        version.sha256 = v.text("sha256");
        version.data = content(version.sha256, v.place("sha256"));
        version.comment = v.opt_text("comment");
        version.by = v.number("by");
        version.at = v.time("at");
        it.versions.push_back(std::move(version));
      }
      // An item has at least one version, so code that takes the last one of a restored item finds
      // it.
      if (it.versions.empty()) throw Bad(r.place("versions") + ": no version");
      if (!r.at("lock").is_null()) {
        Reader l = r.object("lock");
        it.lock = Lock{l.number("user"), l.time("locked_at"), l.time("expires_at")};
      }
      // The index by folder is keyed by ulid, so a clash of names shows only by comparing with the
      // items already read into this folder.
      for (const auto& [other, item] : s.items_by_folder_[it.folder]) {
        if (item->name == it.name) {
          throw Bad(r.place("name") + ": \"" + it.name + "\" twice in one folder");
        }
      }
      std::string ulid = it.ulid;
      std::string folder = it.folder;
      // The index holds a pointer to the item inside `items_`, so it is taken from the stored
      // entry and not from `it`, which has been moved from. `items_` must be a container that
      // keeps its elements in place while more are added and when `s` is moved into `*this`.
      auto [stored, fresh] = s.items_.emplace(ulid, std::move(it));
      if (!fresh) throw Bad(r.place("ulid") + ": " + ulid + " given twice");
      s.items_by_folder_[folder].emplace(ulid, &stored->second);
    }

    s.next_event_id_ = top.number("next_event_id");
    s.oldest_cursor_ = top.number("oldest_cursor");
    auto limit = top.number("history_limit");
    // Checked before the cast, which would turn -1 into a huge unsigned limit.
    if (limit < 0) throw Bad("history_limit: below 0");
    s.history_limit_ = static_cast<std::size_t>(limit);
    // Starting from the oldest cursor makes the first event obey the same rule as the later ones.
    // With a cursor of 5, events 6 and 9 pass and a first event 5 is refused.
    int64_t last = s.oldest_cursor_;
    for (std::size_t i = 0; i < top.list("events").size(); ++i) {
      Reader r = top.element("events", i);
      ChangeInfo e;
      e.id = r.number("id");
      if (e.id <= last) throw Bad(r.place("id") + ": not above the event before");
      last = e.id;
      e.type = r.text("type");
      e.item_ulid = r.opt_text("item_ulid");
      e.folder_ulid = r.opt_text("folder_ulid");
      Reader a = r.object("actor");
      e.actor = Actor{a.number("id"), a.text("name")};
      // Taken over as it is, whatever its JSON type; only its absence is an error.
      e.payload = r.at("payload");
      e.occurred_at = r.time("occurred_at");
      s.events_.push_back(std::move(e));
    }
    // `last` is the final event's id, or the oldest cursor when there are no events. After events
    // 6 and 9 the next id must be at least 10; with no events and a cursor of 5, at least 6.
    if (s.oldest_cursor_ < 0 || last >= s.next_event_id_) {
      throw Bad("next_event_id: not above every event and the oldest cursor");
    }

    for (std::size_t i = 0; i < top.list("uploads").size(); ++i) {
      Reader r = top.element("uploads", i);
      UploadSession u;
      UploadInfo& info = u.info;
      info.upload_id = r.text("upload_id");
      info.status = r.text("status");
      info.filename = r.text("filename");
      info.size = r.number("size");
      info.chunk_size = r.number("chunk_size");
      info.total_chunks = r.number("total_chunks");
      // Zero is allowed for the size and the number of chunks, but not for the chunk size.
      if (info.size < 0 || info.chunk_size <= 0 || info.total_chunks < 0) {
        throw Bad(r.where() + ": a size or chunk count out of range");
      }
      info.folder_ulid = r.opt_text("folder_ulid");
      info.target_item_ulid = r.opt_text("target_item_ulid");
      info.parent_version_id = r.opt_number("parent_version_id");
      info.item_ulid = r.opt_text("item_ulid");
      info.was_conflict = r.flag("was_conflict");
      info.original_item_ulid = r.opt_text("original_item_ulid");
      info.error_code = r.opt_text("error_code");
      u.user = r.number("user");
      u.sha256 = r.text("sha256");
      u.mime = r.opt_text("mime");
      for (std::size_t k = 0; k < r.list("chunks").size(); ++k) {
        Reader c = r.element("chunks", k);
        int64_t index = c.number("index");
        // With three chunks in total the indices 0 to 2 pass and 3 is refused. Gaps are fine,
        // because an upload may have been saved before its chunks had all arrived.
        if (index < 0 || index >= info.total_chunks) throw Bad(c.place("index") + ": out of range");
        auto sha = c.text("sha256");
        u.chunks[index] = Chunk{sha, content(sha, c.place("sha256"))};
      }
      u.created_at = r.time("created_at");
      u.expires_at = r.time("expires_at");
      u.completed_at = r.opt_time("completed_at");
      u.version_number = r.opt_number("version_number");
      u.polls_left = static_cast<int>(r.number("polls_left"));
      std::string id = info.upload_id;
      if (!s.uploads_.emplace(id, std::move(u)).second) {
        throw Bad(r.place("upload_id") + ": " + id + " given twice");
      }
    }
  } catch (const Bad& e) {
    // The message already begins with the place in the file, so it is passed on unchanged.
    return std::unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    // Errors raised by the JSON library itself also become a returned message, so that they do not
    // escape to the caller as exceptions.
    return std::unexpected(std::string(e.what()));
  }
  // What the service holds beside the kept model stays as it is.
  s.pairing_codes_ = std::move(pairing_codes_);
  s.web_sessions_ = std::move(web_sessions_);
  s.login_links_ = std::move(login_links_);
  s.sync_token_enabled = sync_token_enabled;
  s.merge_polls = merge_polls;
  s.fail_next_merge = std::move(fail_next_merge);
  s.forced_chunk_size = forced_chunk_size;
  // Counting on from the current generation, not from that of the fresh `s`, gives the restored
  // model a number different from the one just before it, so a comparison of generations shows the
  // change.
  s.generation_ = generation_ + 1;
  *this = std::move(s);
  return {};
}

}  // namespace ovra_fake
