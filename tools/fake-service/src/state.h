// The fake service's model: users, devices, folders, items with versions and locks, the change
// feed, upload sessions, subscriptions and web sessions, with the operations that change them
// and the JSON forms in which the API shows them.
//
// Thread safety: none of its own. FakeService::Impl guards the one State with its mutex; every
// member here is called with that mutex held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json_text.h"
#include "ovra_fake/fake_service.h"

namespace ovra_fake {

using Json = nlohmann::ordered_json;

// A refusal as the API answers it: a status and a JSON body with at least "message".
struct ApiFailure {
  int status = 400;
  Json body;
};

ApiFailure failure(int status, std::string message, std::string error = {});

// The value of a JSON integer that fits a signed 64-bit integer; none for anything else (a
// fraction, a text, an unsigned value beyond the signed range).
std::optional<int64_t> json_int(const Json& value);

template <typename T>
using Outcome = std::expected<T, ApiFailure>;

struct Version {
  int64_t number = 0;
  std::shared_ptr<const std::string> data;
  std::string sha256;
  std::optional<std::string> comment;
  int64_t by = 0;
  Time at;
};

struct Lock {
  int64_t user = 0;
  Time locked_at;
  Time expires_at;
};

struct Item {
  std::string ulid;
  std::string name;
  std::string folder;
  int64_t created_by = 0;
  Time created_at;
  Time updated_at;
  std::vector<Version> versions;  // oldest first; the last is current
  std::optional<Lock> lock;

  const Version& current() const { return versions.back(); }
};

struct Folder {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent;
  bool system_generated = false;
  bool is_private = false;
  int64_t created_by = 0;
  Time created_at;
  Time updated_at;
};

struct Device {
  DeviceInfo info;
  Time created_at;
  std::optional<Time> last_used_at;
  std::vector<SubscriptionInfo> subscriptions;
};

struct Chunk {
  std::string sha256;
  std::shared_ptr<const std::string> data;
};

struct UploadSession {
  UploadInfo info;
  int64_t user = 0;
  std::string sha256;
  std::optional<std::string> mime;
  std::map<int64_t, Chunk> chunks;
  Time created_at;
  Time expires_at;
  std::optional<Time> completed_at;
  std::optional<int64_t> version_number;
  int polls_left = 0;
};

struct WebSessionState {
  std::optional<int64_t> user;  // none: a guest who has not signed in
  std::string csrf;
  Time expires_at;
};

struct LoginLink {
  int64_t user = 0;
  std::string redirect;
  Time expires_at;
  bool used = false;
};

class State {
 public:
  explicit State(const Options& options);

  Time now() const;
  void advance_clock(std::chrono::seconds by) { clock_offset_ += by; }

  // --- users and devices ---
  Actor add_user(std::string name);
  std::optional<Actor> find_user(int64_t id) const;
  Actor actor(int64_t id) const;  // "unknown user" for an id without a user
  void add_pairing_code(std::string code, int64_t user);
  Outcome<std::pair<std::string, Device*>> pair(const Json& body);
  std::pair<std::string, Device*> register_device(int64_t user, std::string hostname,
                                                  std::string os,
                                                  std::optional<std::string> app_version,
                                                  std::vector<std::string> scopes,
                                                  std::optional<std::string> token = {});
  Device* device_for_token(const std::string& token);
  // (token, user) of every device not revoked.
  std::vector<std::pair<std::string, int64_t>> live_tokens() const;
  bool revoke(const std::string& token);
  void revoke_all();
  std::vector<DeviceInfo> devices() const;

  // --- web sessions ---
  std::pair<std::string, WebSessionState*> new_web_session(std::optional<int64_t> user);
  WebSessionState* web_session(const std::string& id);
  void expire_web_sessions() { web_sessions_.clear(); }
  std::string new_login_link(int64_t user, std::string redirect);
  LoginLink* login_link(const std::string& id);
  bool sync_token_enabled = true;

  // --- folders ---
  Outcome<Folder*> create_folder(std::string name, std::optional<std::string> parent, int64_t by,
                                 bool system_generated, bool is_private);
  // `parent`: absent leaves the parent, a present none moves the folder to the top level.
  Outcome<Folder*> update_folder(const std::string& ulid, std::optional<std::string> name,
                                 std::optional<std::optional<std::string>> parent, int64_t by,
                                 bool by_client);
  Outcome<void> delete_folder(const std::string& ulid, int64_t by);
  Folder* folder(const std::string& ulid);
  const std::map<std::string, Folder>& all_folders() const { return folders_; }

  // --- items ---
  Outcome<Item*> create_item(const std::string& folder, std::string name,
                             std::shared_ptr<const std::string> data, int64_t by,
                             std::optional<std::string> comment);
  Outcome<int64_t> add_version(const std::string& ulid, std::shared_ptr<const std::string> data,
                               int64_t by, std::optional<std::string> comment);
  // Refuses (409 "locked") when another user than `by` holds the lock and `honour_lock` is set.
  Outcome<Item*> update_item(const std::string& ulid, std::optional<std::string> name,
                             std::optional<std::string> folder, int64_t by, bool honour_lock);
  Outcome<void> delete_item(const std::string& ulid, int64_t by, bool honour_lock);
  Outcome<Lock> lock_item(const std::string& ulid, int64_t by, int64_t ttl_seconds);
  Outcome<void> unlock_item(const std::string& ulid, int64_t by, bool force);
  Item* item(const std::string& ulid);
  const std::map<std::string, Item>& all_items() const { return items_; }
  // The lock on an item unless it has expired.
  const Lock* live_lock(const Item& item) const;
  std::vector<const Item*> items_in(const std::string& folder) const;  // by name, then ULID

  // --- change feed ---
  int64_t head() const { return next_event_id_ - 1; }
  void append_event(std::string type, std::optional<std::string> item,
                    std::optional<std::string> folder, int64_t by, Json payload);
  Outcome<Json> changes_page(int64_t since, int64_t limit) const;
  const std::vector<ChangeInfo>& events() const { return events_; }
  void lose_cursors();
  void set_history_limit(std::size_t events);

  // --- uploads ---
  Outcome<UploadSession*> create_upload(const Json& body, int64_t user);
  Outcome<UploadSession*> upload(const std::string& id, int64_t user);
  Outcome<void> put_chunk(const std::string& id, int64_t user, int64_t index,
                          const std::string& sha256_header, std::string data);
  Outcome<UploadSession*> complete_upload(const std::string& id, int64_t user);
  // A status request: counts down an asynchronous merge and runs it when it is due.
  Outcome<UploadSession*> poll_upload(const std::string& id, int64_t user);
  Outcome<void> cancel_upload(const std::string& id, int64_t user);
  std::vector<UploadInfo> uploads() const;
  int merge_polls = 0;
  std::optional<std::string> fail_next_merge;
  int64_t forced_chunk_size = 0;

  // --- subscriptions ---
  Json replace_subscriptions(Device& device, const Json& body, ApiFailure* refusal);

  // --- JSON forms ---
  Json actor_json(int64_t id) const;
  Json item_json(const Item& item, int64_t viewer) const;
  // item_json(item, viewer).dump() appended to `out`'s text without the DOM (a page of items).
  void write_item_json(JsonText& out, const Item& item, int64_t viewer) const;
  Json lock_json(const Item& item, const Lock& lock, int64_t viewer) const;
  Json version_list_json(const Item& item) const;
  Json folder_json(const Folder& folder) const;
  Json folder_tree_json() const;
  Json upload_json(const UploadSession& session, int64_t viewer) const;
  Json device_json(const Device& device) const;
  Json event_json(const ChangeInfo& event) const;
  Json subscription_json(const SubscriptionInfo& s) const;
  Json dump() const;

  // Public views for the C++ API.
  FolderInfo folder_info(const Folder& f) const;
  ItemInfo item_info(const Item& item) const;

  const Options& options() const { return options_; }

  // --- keeping the model across runs ---
  // Counts the changes to what `saved_form` holds, so that a keeper knows when to write again.
  uint64_t generation() const { return generation_; }
  // Contents by SHA-256: what a saved form refers to.
  using Blobs = std::map<std::string, std::shared_ptr<const std::string>>;
  // The model as it is kept: users, devices and their subscriptions, folders, items with every
  // version and lock, the change feed with its cursors, and upload sessions. Contents are left
  // out and named by their SHA-256 in `blobs`. Pairing codes, web sessions, login links, faults
  // and the test knobs are not kept.
  Json saved_form(Blobs& blobs) const;
  // Replaces the model by a saved form; `blob` gives the content of a SHA-256. On an error the
  // model is left as it was; the error names the member that is wrong.
  using BlobReader = std::function<std::expected<std::shared_ptr<const std::string>, std::string>(
      const std::string& sha256)>;
  std::expected<void, std::string> restore(const Json& saved, const BlobReader& blob);

 private:
  void touch() { ++generation_; }
  bool is_descendant(const std::string& candidate, const std::string& ancestor) const;
  bool folder_name_taken(const std::optional<std::string>& parent, const std::string& name,
                         const std::string& except) const;
  const Item* item_named(const std::string& folder, const std::string& name) const;
  std::vector<const Item*> items_of(const std::string& folder) const;  // unordered
  std::string conflict_copy_name(const std::string& folder, const std::string& name) const;
  void merge(UploadSession& session);
  Json item_payload(const Item& item) const;

  Options options_;
  std::chrono::seconds clock_offset_{0};
  std::map<int64_t, std::string> users_;
  int64_t next_user_id_ = 1;
  std::map<std::string, int64_t> pairing_codes_;
  std::map<std::string, Device> devices_;  // by token
  std::map<std::string, WebSessionState> web_sessions_;
  std::map<std::string, LoginLink> login_links_;
  std::map<std::string, Folder> folders_;
  // Folder ulids by parent (none: top level) and name: name checks and child lookups must not scan
  // every folder of the service.
  std::map<std::optional<std::string>, std::map<std::string, std::string>> folders_by_parent_;
  std::map<std::string, Item> items_;
  // Items by folder, by ulid: listings and name checks must not scan every item of the service,
  // nor look each one up again among all items. The pointers are into `items_`, whose nodes stay
  // where they are until erased, which happens here too.
  std::map<std::string, std::map<std::string, Item*>> items_by_folder_;
  std::vector<ChangeInfo> events_;
  int64_t next_event_id_ = 1;
  int64_t oldest_cursor_ = 0;  // cursors below this one are gone
  std::size_t history_limit_ = 0;
  std::map<std::string, UploadSession> uploads_;
  uint64_t generation_ = 0;
};

}  // namespace ovra_fake
