// The Files-on-Demand provider: the one sync root of this user, its connection, placeholders that
// mirror the state store, hydration of a placeholder when a program reads it, and the conversion of
// files mirrored by older versions into dehydrated placeholders.
//
// On this platform the sync-root manager is the registry file of platform/sync_root_registry.h and
// the Cloud Files driver is the hydrating file system of platform/sync_root_connection.h; the
// operations keep the names, steps, log lines and error texts of the Windows provider. Error texts
// name the step, then the system's message and its code in parentheses ("No such file or
// directory (ENOENT)").
//
// One connection per process: the first account whose connect succeeds owns it until that account
// is torn down (logged out or removed) or the program ends (`SyncRootConnection`); fetch requests
// are served with that account's API client. Once released, the next account runtime to connect
// gets it. Background
// work (the connect job, the session, the state-database watch, one task per fetch) runs on
// app/tasks.h threads; its outcome is only logged.
//
// Thread safety: every function may be called from any thread. Process-wide state (the connection
// record, the status cache, the last pass counts) sits behind mutexes held only for in-memory work.
// The application context's locks are taken one at a time, for a look-up or a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra_api/client.h"
#include "ovra_core/error.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "platform/placeholder.h"
#include "platform/sync_root_connection.h"

namespace app {
struct Handles;
template <class Handles>
struct BasicAppContext;
using AppContext = BasicAppContext<Handles>;
}  // namespace app

namespace app::windows_cfapi {

namespace fs = std::filesystem;
using ovra_core::Result;
using ovra_fs::watcher::IgnoreSet;

// ---- Identity, registration and status ----

inline constexpr std::string_view kProviderName = "ZeltoConnectDesktop";
inline constexpr std::string_view kAccountWord = "ZeltoConnect";
inline constexpr std::string_view kDisplayName = "Zelto Connect";
inline constexpr std::string_view kIconResource = "%SystemRoot%\\system32\\imageres.dll,-1043";
inline constexpr std::string_view kProviderVersion = "0.3.0";
inline constexpr std::chrono::seconds kStatusCacheTtl{5};

// "ZeltoConnectDesktop!" + the user's id + "!ZeltoConnect"; computed afresh on every call, the same
// for every account of the user.
Result<std::string> sync_root_id();

// Creates `root` with its parents and records it in the sync-root registry under `sync_root_id`.
// Empties the status cache once the registration was attempted. Errors: "create sync root <path>:
// ...", "resolve folder: ...", or `registration_error`.
Result<void> register_sync_root(const fs::path& root);

// True when `root` lies in a registered sync root whose id is this user's. Every failure gives
// false. The answer of the last computation is reused, whatever folder is asked, for 5 seconds.
bool sync_root_status(const fs::path& root);

// Forgets the cached status.
void invalidate_status_cache();

// Removes the registration with `id` from the sync-root registry; the registry's error otherwise
// (ENOENT when there is none). Leaves a connection alone.
Result<void> unregister_sync_root(std::string_view id);

// The package identity of the process: none on this platform, unless a test set one.
std::optional<std::string> package_full_name();
// Makes `package_full_name` answer `identity` (tests of the routes that need one).
void set_package_full_name_for_testing(std::optional<std::string> identity);

// The system's text of an error with its code: "<message> (<ERRNO>)", or the code alone when the
// error has no message.
std::string describe_error(const ovra_core::Error& error);

// "sync root registration failed (packaged identity may be required on this Windows build): " +
// `describe_error`.
std::string registration_error(const ovra_core::Error& error);

// The status cache behind `sync_root_status`, with an injectable monotonic clock (tests).
class SyncRootStatusCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SyncRootStatusCache(Clock clock = {});

  // The cached flag while it is younger than 5 seconds, else `compute()` (run without the lock),
  // which is then cached.
  bool get(const std::function<bool()>& compute);
  void invalidate();

 private:
  Clock clock_;
  std::mutex mu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> entry_;
};

// ---- Connection ----

// The process-wide record of the connected sync root; set by a successful connect, cleared when
// the connection is released.
struct SyncRootConnection {
  std::string account_id;
  std::shared_ptr<AppContext> app;
  platform::ConnectionKey connection_key = 0;
};

// The connect job: registers `root` (a failure is logged and the connect still tried), connects it
// with the fetch-data and dehydrate callbacks, stores the record and starts the account's Cloud
// Files session. Errors: "CfConnectSyncRoot: ...", "sync root already connected" (the second
// connection is closed again at once).
Result<void> connect_sync_root(const fs::path& root, const std::string& account_id,
                               const std::shared_ptr<AppContext>& app);

// The record, when a connect of this process succeeded.
std::optional<SyncRootConnection> current_connection();

// The error text of a connect refused because another account holds the connection.
inline constexpr std::string_view kAlreadyConnected = "sync root already connected";

// Files on demand: an account whose sync root is not mounted cannot show its files, so its sync
// loop must change nothing in its folder. Blocks until the account's connect (started by
// `connect_sync_root`) has succeeded: true; false once `stop` is requested first. While its
// connect has failed, the engine's `last_error` says why (`unavailable_text`), cleared once
// connected. An account refused because another one holds the connection connects as soon as that
// one releases it (`disconnect_for_teardown`).
bool await_connection(const std::string& account_id, const ovra_sync::Engine& engine,
                      std::stop_token stop);

// Connects the sync root of a running account whose connect failed, as its runtime's start does
// (`connect_sync_root` with the runtime's root). Nothing for an account that is connected, being
// connected or not running. Errors: the reason the account still waits.
Result<void> connect_waiting_account(const std::string& account_id);

// "Dateien auf Abruf nicht verfügbar: <reason> — ...": the status of an account waiting for its
// sync root to be mounted.
std::string unavailable_text(std::string_view reason);

// Releases the connection when the record belongs to `account_id` (any account when none is
// given): clears the record and unmounts, so a later connect (a new runtime of any account) can
// take the sync root again; accounts waiting for it (`await_connection`) try to connect at once.
// The account's own wait state is forgotten (with none given, every account's: the program ends).
// Failures of the unmount are ignored.
void disconnect_for_teardown(std::optional<std::string_view> account_id);

// Tests only: `disconnect_for_teardown` of any account.
void reset_connection_for_testing();

// ---- Placeholders ----

struct PlaceholderSpec {
  std::string ulid;
  std::string name;
  uint64_t size = 0;
  int64_t mtime_unix = 0;
  int64_t version = 0;  // the item's version number, recorded as the placeholder's version tag
};

// The version tag a placeholder of an item version carries.
std::string version_tag(int64_t version_number);

// Brings the account's directories and placeholders up to its store: creates what is missing and
// brings each placeholder whose version differs from its row's to that version (see
// `follow_version`). Returns the number of placeholders created; 0 without any work when the rows
// are the same as at the last complete pass of the process. A stop request ends the pass before
// its next file (the pass then counts as incomplete). Errors: "account <id> is not running", the
// store's error.
Result<uint64_t> sync_placeholders(const std::shared_ptr<AppContext>& app,
                                   std::string_view account_id, std::stop_token stop = {});

// Tests only: called by each placeholder pass that has work to do, between its read of the rows
// and the file work, with the pass's stop token; empty: none.
void set_rows_read_hook_for_testing(std::function<void(std::stop_token)> hook);
// Tests only: called by the making of a conflict copy of the server's version once its content is
// complete, before it gets its name; empty: none.
void set_before_copy_named_hook_for_testing(std::function<void()> hook);
// Tests only: called by `follow_version` with the file's path once it found an in-sync placeholder
// of an older version, before it updates it; empty: none.
void set_before_version_update_hook_for_testing(std::function<void(const fs::path&)> hook);

// One directory's batch: unique names against `folder_names` and each other, entries already
// present (compared in Unicode lower case) left out, and those `still_wanted` refuses (asked only
// for entries about to be made); the rest created as in-sync placeholders.
// Returns the number created, or "CfCreatePlaceholders in <dir>: ...".
Result<uint64_t> create_placeholders(
    const fs::path& dir, std::span<const std::string> folder_names,
    std::vector<PlaceholderSpec> specs, IgnoreSet& ignore,
    const std::function<bool(const PlaceholderSpec&)>& still_wanted = {});

// What `follow_version` did with a file of the sync folder.
enum class VersionFollow {
  kSkipped,   // not a placeholder of this item, or nothing at its path
  kCurrent,   // already the row's version
  kUpdated,   // brought to the row's version; its content is fetched again when read
  kConflict,  // holds local changes: kept, the server's version downloaded beside it
  kInUse,     // a program has it open; tried again later
  kWaiting,   // its own upload is under way or its content cannot be read now; tried again later
};

// Makes the placeholder at `row.local_path` stand for the row's version. Without local changes it
// is updated in place (size, time, version; old content dropped). With local changes: while an
// upload session of the file is stored (this program's upload, whose result its job records) it
// waits; holding the bytes of the row's version (the row's digest or the server's) it becomes that
// version's in-sync placeholder; else it is kept as it is, and the server's current content is
// downloaded beside it under the conflict name and recorded as a conflict. A file whose content
// cannot be hashed now waits too, rather than be taken for a conflict. Errors: the download's, the
// store's or the file system's.
Result<VersionFollow> follow_version(const ovra_api::ApiClient& api, const ovra_state::Store& store,
                                     IgnoreSet& ignore, const ovra_state::ItemRow& row);

// True when the last pass had to leave work undone (a file in use, a failed download); the
// state-database watch then runs another pass at its next tick even without a change.
bool placeholder_pass_pending();

// Tests only: the memo of `sync_placeholders` forgotten.
void forget_last_pass_counts();

// ---- Hydration ----

// How long a hydrating file's events are ignored at most while its transfer runs, and after it
// ended when its content is still partly absent. A file whose content is complete is not ignored
// after its hydration: a user's edit (which hydrates the whole file first) must reach the server.
inline constexpr uint64_t kHydrationIgnoreSecs = 120;
inline constexpr uint64_t kHydrationSettleSecs = 3;
inline constexpr std::size_t kTransferPiece = 1'048'576;
// Read-ahead goes over in batches of this size, or of what has come when the last hand-over is
// older than kBatchWait (a slow stream). A stream's batches are flushed in the background, so a
// batch only has to be large enough to keep the calls few; reads wait for whole batches.
inline constexpr std::size_t kTransferBatch = 2 * kTransferPiece;
inline constexpr std::chrono::milliseconds kBatchWait{50};

// A read waits for its bytes while a hydration tries a transient failure (network, 5xx, rate
// limit) again: at most kHydrationRetries times, after kHydrationRetryDelay doubled each time
// (or the server's Retry-After within the engine's bounds, so that neither a reply of nothing
// nor a huge one is retried at once), never waiting more than kHydrationRetryWait in all, well
// within the time a read waits. Then the read fails.
inline constexpr int kHydrationRetries = 6;
inline constexpr std::chrono::milliseconds kHydrationRetryDelay{200};
inline constexpr std::chrono::milliseconds kHydrationRetryWait{20'000};

// The retries of one hydration step.
struct HydrationRetry {
  int failures = 0;
  std::chrono::milliseconds waited{0};
  std::stop_token stop = {};  // a stop request (the program quitting) ends the wait and the retries
  // Waits before the next attempt; false (no wait) when `error` is final or the limits are
  // reached.
  bool wait(const ovra_core::Error& error);
};

// The platform calls a hydration makes; tests replace them.
struct CloudFilesOps {
  std::function<Result<void>(const platform::OperationInfo&, int64_t offset, std::string_view)>
      transfer_data;
  std::function<Result<void>(const platform::OperationInfo&)> fail_transfer;
  std::function<Result<void>(const platform::OperationInfo&, int64_t total, int64_t completed)>
      report_progress;
  // Marks the file in sync only when nothing changed it since its last mark, checked where the
  // mark is set (see platform::confirm_in_sync); kErrNotInSync otherwise.
  std::function<Result<void>(const fs::path&)> mark_in_sync;
  std::function<Result<std::optional<platform::PlaceholderState>>(const fs::path&)> state;
  // How far to stream past the required range (see platform::stream_extent); without it a
  // hydration transfers the required range only.
  std::function<Result<int64_t>(const platform::OperationInfo&, int64_t cursor)> stream_extent;
  // Hands over up to kTransferBatch bytes at once (see platform::transfer_batch); without it
  // read-ahead goes over in pieces too.
  std::function<Result<void>(const platform::OperationInfo&, int64_t offset, std::string_view)>
      transfer_batch;
  // Brings a placeholder that holds nothing to the server's newer version for its pending read
  // (see platform::follow_version_for_fetch); without it such a read fails.
  std::function<Result<void>(const platform::OperationInfo&, std::string_view version,
                             uint64_t size, std::chrono::system_clock::time_point)>
      follow_version_for_fetch;
};

// The platform's own calls.
const CloudFilesOps& platform_ops();

struct HydrationRequest {
  std::string ulid;
  std::string path;  // the file under the sync root; empty when unknown
  std::string account_id;
  std::shared_ptr<AppContext> app;
  platform::OperationInfo op;
  int64_t required_offset = 0;
  int64_t required_length = 0;
  std::string version;        // the placeholder's version tag when the read began
  uint64_t file_size = 0;     // its size then
  std::stop_token stop = {};  // its task's: retries end when the program quits
  // Told the size of each piece or batch the platform has taken (stored); may be empty.
  std::function<void(uint64_t)> stored = {};
};

// The fetch-data callback: copies the request and starts `hydrate` as a task. Does nothing before
// the record is set; fails an identity that is not UTF-8 at once.
void on_fetch_data(const platform::FetchDataRequest& request);

// The dehydrate callback: allows every dehydration.
void on_notify_dehydrate(const platform::DehydrateNotice& notice);

// Another program changed `path` through the mount: whatever hides this program's own writes of
// the path from the watcher (a placeholder just made, a hydration) no longer hides its events.
void on_changed_by_program(const fs::path& path);

// Serves one fetch request (blocking): checks that the server still has the version the placeholder
// stands for (else fails the read and brings the placeholder to the server's version, as
// `follow_version` does), downloads the range with the account's client (streaming on past it as
// far as the platform's read-ahead asks, in one download), hands it over in pieces of at most 1 MiB
// and marks the file in sync, unless it was not in sync when the request began or was written
// meanwhile, up to the mark itself (local changes are never marked as the server's); any failure
// ends the request with `fail_transfer` and a warning "hydration failed: ...". A refusal of the
// server that another try would not change (the item or its content not found, access denied)
// names the file in the status until it is read or gone, and the item is looked up again
// (`engine::revalidate_item`): the placeholder is removed when the item is gone and brought to the
// server's version when it has another.
void hydrate(HydrationRequest request, const CloudFilesOps& ops = platform_ops());

// The work part of `hydrate` without the account look-up: the ranged download and the hand-over.
// A stream that breaks off (the HTTP time limit) after at least a piece goes on with a new ranged
// download from there.
Result<void> transfer_range(const ovra_api::ApiClient& client, const HydrationRequest& request,
                            const CloudFilesOps& ops);

// The start test of a download reply: the number of leading body bytes to drop, or "server resumed
// at Some(n) instead of <offset>" for a 206 whose Content-Range does not start at `offset`.
Result<uint64_t> body_skip(uint16_t status, const std::optional<std::string>& content_range,
                           uint64_t offset);

// ---- Reading files of the sync folder for their content ----

// What the upload side finds at a path of the sync folder.
enum class UploadSource {
  kOrdinaryFile,         // not a placeholder: its bytes are its content
  kHydratedPlaceholder,  // changed locally, its whole content on the disk
  kChangedPlaceholder,   // changed locally, content partly absent; the live connection fetches it
  kInSyncPlaceholder,    // unchanged (whatever is present): the server's bytes, nothing to send
  kContentMissing,       // changed, content absent and nothing would fetch it
};

// Classifies `path` (errors of the file system are returned). An upload reads a file only for the
// first three.
Result<UploadSource> upload_source(const fs::path& path);

// True when an upload may read `path` as the file's content now, without waiting for the server,
// and has something to send. A changed placeholder whose content is partly absent is not readable
// yet: what it lacks is fetched on a task of its own (one per file at a time), and its pending
// upload comes due once the whole content is there (`ovra_sync::engine::upload_content_arrived`).
bool may_upload(const fs::path& path);

// Whether the file at `path` was changed locally since it was last in sync: a placeholder's
// in-sync mark decides, and a mark whose recorded size and last-write time no longer match the
// file (written while the program was stopped) counts as a change; nullopt for an ordinary file
// or a file that cannot be examined.
std::optional<bool> placeholder_changed(const fs::path& path);

// The item whose placeholder sits at `path` (the identity it carries, kept through renames) and
// whether a read of it yields its whole content (present, or fetched by the live connection);
// nullopt for an ordinary file or a file that cannot be examined.
std::optional<ovra_sync::PlaceholderOf> placeholder_item(const fs::path& path);

// The item version whose content the placeholder at `path` holds or stands for (its version tag);
// nullopt for an ordinary file, a placeholder without a numeric tag or a file that cannot be
// examined.
std::optional<int64_t> placeholder_version(const fs::path& path);

// Whether anything sits at `path` (a final link not followed), looked at underneath the mount
// of the connected sync root: a reconcile asks it for every item, without a request through the
// mount for each.
bool entry_exists(const fs::path& path);

// Makes the ordinary file at `path`, found to hold the bytes of `version` of item `ulid`, that
// item's in-sync placeholder with its content present; an in-sync placeholder of another item
// (whose bytes went up as `ulid`) stands for `ulid` from then on. False (logged) when it is a
// placeholder of `ulid` already, one changed since its mark, or the conversion fails; the file
// is then left as it was.
bool adopt_as_placeholder(const fs::path& path, const std::string& ulid, int64_t version);

// Opens the file at `path` for reading its whole content without the mount (the program never
// opens a file of its own mount: see platform/backing_content.h), fetching what a placeholder
// lacks first. Errors: those of `platform::open_content`.
Result<ovra_core::UniqueFd> open_content(const fs::path& path);

// An upload of the file at `path` went up as version `version` of item `ulid`, bytes of SHA-256
// `digest`: a placeholder of that item whose whole content is present rests on that version from
// now on (its version tag), whatever was written into it since, so a later edit is an edit of that
// version, never a change of an older one beside the server's; one that still holds those bytes
// becomes its in-sync placeholder. An ordinary file (one made through the mount) becomes that
// item's placeholder first, so that the server's later versions reach it. Anything else is left
// alone.
void record_uploaded_version(const fs::path& path, const std::string& ulid, int64_t version,
                             const std::string& digest);

// ---- Cloud Files session ----

struct LegacyDehydrationReport {
  uint64_t converted = 0;
  uint64_t pending_upload = 0;
  uint64_t failed = 0;
  uint64_t ambiguous = 0;
};

// One file of the legacy pass, with the fingerprint it had when it was hashed.
struct LegacyCandidate {
  fs::path path;
  std::string ulid;
  ovra_fs::fsutil::FileFingerprint fingerprint;
  int64_t version = 0;  // the row's, whose digest the file was found to hold; 0: not known
};

// Converts the account's mirrored files whose content equals the server's into dehydrated
// placeholders; leaves every file that may hold local changes. A stop request ends it before its
// next file. Errors: "account <id> is not running", the store's error, "stopped".
Result<LegacyDehydrationReport> dehydrate_legacy_mirror(const std::shared_ptr<AppContext>& app,
                                                        std::string_view account_id,
                                                        std::stop_token stop = {});

// Converts one candidate, unless it changed since it was hashed. Errors: "open: ...",
// "file changed since it was hashed", "CfConvertToPlaceholder: ...; CfDehydratePlaceholder: ...".
Result<void> dehydrate_legacy_file(const LegacyCandidate& candidate, IgnoreSet& ignore);

// Process-wide timing of the session's tasks (tests shorten it).
struct SessionOptions {
  std::chrono::milliseconds watch_interval{5000};
};
void set_session_options(SessionOptions options);
SessionOptions session_options();

}  // namespace app::windows_cfapi

namespace app::main {

// The Cloud Files session of the connected account: one placeholder pass, the state-database watch,
// then (until one pass completed) the legacy-mirror pass. `stop` (the session's, stopped when its
// connection is released) ends each of them before its next file; the watch then runs as a task of
// the session too.
void run_cfapi_session(const std::string& account_id, const std::shared_ptr<AppContext>& app,
                       std::stop_token stop = {});

// Refreshes the placeholders whenever the account's database or its write-ahead log changes
// (checked every 5 seconds) until `stop` is requested or the connection of the account that was
// current when it started is released.
void watch_state_db(const std::string& account_id, const std::shared_ptr<AppContext>& app,
                    std::stop_token stop);

}  // namespace app::main
