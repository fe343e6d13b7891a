// An in-memory implementation of the service's HTTP API, for integration tests, benchmarks and
// local runs.
//
// Tests start it in-process on an ephemeral loopback port:
//
//   ovra_fake::FakeService svc;
//   ASSERT_TRUE(svc.start());
//   auto token = svc.issue_token();                       // as if the device had paired
//   auto docs = svc.create_folder("Docs");                // as another user would
//   auto item = svc.create_item(docs, "a.txt", "hello");
//   ... point the client at svc.base_url() ("http://127.0.0.1:PORT/") ...
//   EXPECT_EQ(svc.item(item)->version_number, 2);
//
// The model holds users, devices and their bearer tokens, folders, items with their versions and
// content, locks, the change feed, upload sessions, subscriptions and web sessions. Every change,
// whether a client made it over HTTP or a test made it here, appends to the change feed. Faults are
// injected per route (`inject`), and every request the client sent is kept for inspection
// (`requests`). README.md describes the routes and the behaviour in full.
//
// Thread safety: every member function may be called from any thread while the server runs; the
// model is guarded by one mutex, held only for in-memory work. Calls that name an object the model
// does not hold (an unknown ULID, user or token) throw std::invalid_argument: that is a bug in the
// test, not a condition to handle. The destructor stops the server and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra_fake {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The user who pairs by default and owns the tokens that `issue_token` gives without a user.
inline constexpr int64_t kAccountUser = 1;
// A second user that the seeding functions act as by default ("another user").
inline constexpr int64_t kOtherUser = 2;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Serve the control routes under "/_fake/" (the standalone program's control surface).
  bool admin_routes = true;
  // Chunk sizes that an upload session may get; the client's proposal is clamped into this range.
  int64_t min_chunk_size = 1 << 20;
  int64_t max_chunk_size = 64 << 20;
  // Largest file that an upload session accepts (413 beyond).
  int64_t max_upload_size = int64_t{8} << 30;
  // Events per page of the change feed unless the request asks for fewer with "limit".
  int changes_page_size = 100;
  // Seconds an idle keep-alive connection stays open; stop() may wait this long for one.
  int keep_alive_seconds = 2;
  // Requests one connection serves before the service closes it. The library's default of five
  // made a client that walks a large tree open a new connection every fifth request.
  int keep_alive_requests = 100000;
};

struct Actor {
  int64_t id = 0;
  std::string name;
  bool operator==(const Actor&) const = default;
};

struct FolderInfo {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent_ulid;
  bool system_generated = false;
  bool is_private = false;
  int64_t items_count = 0;
  int64_t children_count = 0;
  Actor created_by;
};

struct VersionInfo {
  int64_t version_number = 0;
  int64_t size_bytes = 0;
  std::string sha256;
  std::optional<std::string> comment;
  Actor created_by;
  Time created_at;
};

struct LockInfo {
  Actor locked_by;
  Time locked_at;
  Time expires_at;
};

struct ItemInfo {
  std::string ulid;
  std::string name;
  std::string folder_ulid;
  std::string mime_type;
  std::optional<std::string> extension;
  int64_t size_bytes = 0;
  int64_t version_number = 0;
  std::string sha256;
  Actor created_by;
  Time created_at;
  Time updated_at;
  std::optional<LockInfo> lock;       // only a lock that has not expired
  std::vector<VersionInfo> versions;  // oldest first
};

struct ChangeInfo {
  int64_t id = 0;
  std::string type;
  std::optional<std::string> item_ulid;
  std::optional<std::string> folder_ulid;
  Actor actor;
  nlohmann::ordered_json payload;
  Time occurred_at;
};

struct DeviceInfo {
  std::string id;
  int64_t user_id = 0;
  std::string name;
  std::string device_os;
  std::string device_hostname;
  std::optional<std::string> app_version;
  std::vector<std::string> scopes;
  bool revoked = false;
};

struct SubscriptionInfo {
  std::optional<std::string> folder_ulid;
  bool include_subfolders = true;
};

struct UploadInfo {
  std::string upload_id;
  std::string status;  // "pending", "processing", "completed", "failed"
  std::string filename;
  int64_t size = 0;
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
  std::vector<int64_t> received_chunks;
  std::optional<std::string> folder_ulid;
  std::optional<std::string> target_item_ulid;
  std::optional<int64_t> parent_version_id;
  std::optional<std::string> item_ulid;  // the item the completed session produced
  bool was_conflict = false;
  std::optional<std::string> original_item_ulid;  // the item a conflict copy stands beside
  std::optional<std::string> error_code;
};

struct WebSession {
  std::string cookie;      // "ovra_fake_session=..." as a Cookie header value
  std::string csrf_token;  // what the page's "csrf-token" meta element holds
};

// What the server does to a request that a FaultRule matches. Several effects combine: the delay
// or hang comes first, then either the status answer or the route's own answer, shaped by the
// body effects.
struct Fault {
  int status = 0;      // answer with this status instead of serving the route
  std::string body{};  // body of that answer; empty: {"message":"injected fault"}
  std::optional<std::string> retry_after{};  // Retry-After header of the answer, sent as given
  std::chrono::milliseconds delay{0};        // wait before answering (cut short by stop())
  // Never answer until release_hangs(), clear_faults() or stop() comes after the request arrived
  // (once it shows in requests()); a release before that does not reach it.
  bool hang = false;
  // Announce the full Content-Length, send only this many body bytes, then drop the connection.
  std::optional<std::size_t> cut_body_after{};
  // Send the body in pieces of `slow_chunk_bytes`, waiting `slow_chunk_delay` before each.
  std::size_t slow_chunk_bytes = 0;
  std::chrono::milliseconds slow_chunk_delay{0};
  bool wrong_digest = false;  // a download's bytes differ from the version's SHA-256 (one flipped)
  bool ignore_range = false;  // a download answers 200 with the whole content despite a Range
  bool lost_cursor = false;   // the change feed answers 410 as if the cursor had expired
};

struct FaultRule {
  std::string method{};  // "GET", "POST", ...; empty matches every method
  // Path without the leading "/", e.g. "api/v2/files/items/*/download": "*" matches within one
  // segment, "**" matches anything; empty matches every path.
  std::string path{};
  int times = 1;  // how many matching requests it applies to; 0: until cleared
  Fault fault{};
  int skip = 0;  // how many matching requests it lets through untouched before it applies
};

struct RecordedRequest {
  std::string method;
  std::string path;  // as received, with its leading "/" and without the query
  std::multimap<std::string, std::string> params;  // query parameters, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};  // the first 1 MiB of the body
  std::size_t body_size = 0;
  int status = 0;  // the status answered (0 when no answer was sent: hang, cut connection)

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Keeps the model in the folder `dir` (made when missing) across runs: takes back the model
  // saved there, if any, and from then on writes it there a moment after each change and when
  // the service is destroyed, each time whole and atomically, so that a service killed at any
  // point leaves the last state it wrote. Call it once, before start() and before any change.
  // True when a saved model was taken back, false for a new world (the folder held none). An
  // error, with the model left as it was, when another service uses the folder or its state
  // cannot be read: never a silently new world.
  std::expected<bool, std::string> keep_state_in(const std::string& dir);
  // Writes the model to its folder now when it changed since the last write (nothing without
  // keep_state_in); the error of the write.
  std::expected<void, std::string> save_state();

  // Binds to the host and port of the options and serves on a thread of its own.
  std::expected<void, std::string> start();
  // Stops serving, releases hanging requests and joins the server's threads. Idempotent.
  void stop();
  bool running() const;
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT/"

  // --- users, pairing, tokens, web sessions ---
  Actor add_user(std::string name);
  Actor user(int64_t id) const;
  // Adds a single-use pairing code that pairs a device of `user_id`.
  void set_pairing_code(std::string code, int64_t user_id = kAccountUser);
  // Registers a device and returns its bearer token, as a completed pairing would.
  std::string issue_token(int64_t user_id = kAccountUser,
                          std::vector<std::string> scopes = {"files:read", "files:write",
                                                             "files:lock"});
  // Registers a device of `user_id` whose bearer token is `token`, as a service that kept its
  // devices across a restart would know it; a token already known is left as it is.
  void accept_token(const std::string& token, int64_t user_id = kAccountUser);
  // (token, user) of every device not revoked, for keeping them across a restart.
  std::vector<std::pair<std::string, int64_t>> live_tokens() const;
  void revoke_token(const std::string& token);
  void revoke_all_tokens();
  std::vector<DeviceInfo> devices() const;
  // The device that a token belongs to (throws for an unknown token).
  DeviceInfo device_of(const std::string& token) const;
  WebSession create_web_session(int64_t user_id = kAccountUser);
  void expire_web_sessions();
  // When off, the web app's sync-token request answers 403 (pairing switched off for the tenant).
  void set_sync_token_enabled(bool enabled);

  // --- the remote tree, changed as `by` would change it (each change appends to the feed) ---
  std::string create_folder(std::string name, std::optional<std::string> parent_ulid = {},
                            int64_t by = kOtherUser, bool system_generated = false,
                            bool is_private = false);
  void rename_folder(const std::string& ulid, std::string name, int64_t by = kOtherUser);
  void move_folder(const std::string& ulid, std::optional<std::string> parent_ulid,
                   int64_t by = kOtherUser);
  void delete_folder(const std::string& ulid, int64_t by = kOtherUser);
  std::string create_item(const std::string& folder_ulid, std::string name, std::string content,
                          int64_t by = kOtherUser);
  // Stores `content` as a new version; returns its version number.
  int64_t update_content(const std::string& item_ulid, std::string content, int64_t by = kOtherUser,
                         std::optional<std::string> comment = {});
  void rename_item(const std::string& ulid, std::string name, int64_t by = kOtherUser);
  void move_item(const std::string& ulid, const std::string& folder_ulid, int64_t by = kOtherUser);
  void delete_item(const std::string& ulid, int64_t by = kOtherUser);
  void lock_item(const std::string& ulid, int64_t by = kOtherUser,
                 std::chrono::seconds ttl = std::chrono::seconds(900));
  // Releases the lock whoever holds it; the feed shows the holder releasing it.
  void unlock_item(const std::string& ulid);
  // Seeds the small demo tree of the standalone program's --demo.
  void seed_demo();

  // --- reading the model ---
  std::vector<FolderInfo> folders() const;
  std::optional<FolderInfo> folder(const std::string& ulid) const;
  std::vector<ItemInfo> items(std::optional<std::string> folder_ulid = {}) const;
  std::optional<ItemInfo> item(const std::string& ulid) const;
  // The ULID of the folder or item at a "/"-separated path of names ("Docs/a.txt").
  std::optional<std::string> find(std::string_view path) const;
  // Content of a version (the current one by default); none for an unknown item or version.
  std::optional<std::string> content(const std::string& item_ulid,
                                     std::optional<int64_t> version = {}) const;
  std::vector<UploadInfo> uploads() const;
  std::vector<SubscriptionInfo> subscriptions(const std::string& token) const;
  nlohmann::ordered_json state_json() const;

  // --- change feed ---
  int64_t cursor() const;  // the head: the id of the newest event, 0 before the first
  std::vector<ChangeInfo> changes(int64_t since = 0) const;
  // Forget the history: every cursor before the current head now answers 410.
  void lose_cursors();
  // Keep at most this many events; older cursors answer 410.
  void set_history_limit(std::size_t events);

  // --- uploads ---
  // After `complete`, a session answers "processing" for this many status requests before its
  // merge finishes (0, the default: the completion reply is already final).
  void set_merge_polls(int polls);
  // The next merge fails with this error code.
  void fail_next_merge(std::string error_code);
  // Forces every new session to this chunk size (0 restores the clamped proposal).
  void set_chunk_size(int64_t bytes);

  // --- clock (locks, sessions and login links expire by it) ---
  Time now() const;
  void advance_clock(std::chrono::seconds by);

  // --- faults ---
  void inject(FaultRule rule);
  void clear_faults();  // also releases hanging requests
  // Frees every request that hangs now, i.e. every hanging one already in requests(). A matching
  // request that arrives later still hangs, until the next release: wait for the request to show
  // in requests() before releasing it.
  void release_hangs();

  // --- requests as received (the control routes are not recorded) ---
  std::vector<RecordedRequest> requests() const;
  // Requests whose method and path match, with the glob rules of FaultRule.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when `path` (without its leading "/") matches the glob of FaultRule::path.
bool path_matches(std::string_view glob, std::string_view path);

}  // namespace ovra_fake
