// The inside of FakeService: the model behind its mutex, the HTTP server, the fault rules and the
// request log, and the one path every request takes (record, fault, handle, answer).
//
// Thread safety: `mu` guards `state`, `faults`, `log`, `stopping` and `hang_generation`. Route
// handlers run on the server's worker threads and take `mu` themselves through `serve`; a handler
// body runs with `mu` held and must not wait. Waits for faults (delay, hang, slow bodies) happen
// without the lock, on `cv`, and end at once when the service stops.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovra_fake/fake_service.h"
#include "state.h"
#include "state_dir.h"

namespace ovra_fake {

// An answer before it is written to the wire: either `body` or a slice of shared `content`.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const std::string> content;  // streamed from memory when set
  std::size_t offset = 0;
  std::size_t length = 0;
};

Reply json_reply(int status, const Json& body);
Reply failure_reply(const ApiFailure& f);
Reply no_content();

// What a handler gets besides the request: the model (locked), the device of the bearer token
// on routes that need one, and the fault that matched the request, if any.
struct Call {
  State& state;
  Device* device = nullptr;
  const Fault* fault = nullptr;
  std::string base_url;

  int64_t user() const { return device ? device->info.user_id : 0; }
};

enum class Auth { kNone, kBearer };

using Handler = std::function<Reply(const httplib::Request&, Call&)>;

struct FakeService::Impl {
  explicit Impl(Options o) : options(std::move(o)), state(options) {}

  // Registers a route of the service; `scope` is the token scope it needs ("" for any).
  void route(const std::string& method, const std::string& pattern, Auth auth, std::string scope,
             Handler handler);
  // Registers a control route: not recorded, never faulted, guarded against cross-site use.
  void admin_route(const std::string& method, const std::string& pattern, Handler handler);
  void serve(const httplib::Request& req, httplib::Response& res, Auth auth,
             const std::string& scope, const Handler& handler);
  void write(const Reply& reply, const Fault* fault, httplib::Response& res);
  // Gives the server's own error answers (those no route wrote) a JSON body and records them.
  void answer_unrouted(const httplib::Request& req, httplib::Response& res);
  // Waits up to `d` (or until the service stops); false when it stopped.
  bool wait_for(std::chrono::milliseconds d);
  std::string base_url() const;

  void register_api_routes();
  void register_web_routes();
  void register_admin_routes();

  Options options;
  mutable std::mutex mu;
  State state;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t hang_generation = 0;

  struct ActiveRule {
    FaultRule rule;
    int remaining = 0;  // <= 0 with rule.times == 0: unlimited
    int skipped = 0;    // matching requests let through so far (up to rule.skip)
  };
  std::vector<ActiveRule> faults;
  std::vector<RecordedRequest> log;
  std::size_t log_base = 0;  // requests dropped by clear_requests, so indices stay unique

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> running{false};

  // Keeping the model in a folder (keep_state_in). `save_mu` serialises the writes and is taken
  // before `mu`, never while `mu` is held; it guards `state_dir` and `save_error`. `mu` guards
  // `saved_generation` and `saver_stop`. The saver looks for changes a few times a second and
  // writes the model whole when there are any.
  std::expected<void, std::string> save_now();
  void saver_loop();
  void end_keeping();
  std::mutex save_mu;
  std::optional<StateDir> state_dir;
  std::string save_error;
  uint64_t saved_generation = 0;
  bool saver_stop = false;
  std::condition_variable saver_cv;
  std::thread saver;
};

// Parses a JSON request body; an empty body reads as an empty object.
std::optional<Json> parse_body(const std::string& body);

// The JSON body of an API request: 415 when a body comes with another Content-Type than
// "application/json" (a real service would not read it as JSON), 400 when it is not JSON. An
// empty body reads as an empty object, so that the route's own checks name the missing fields.
std::expected<Json, Reply> read_json(const httplib::Request& req);

// True when the request's Content-Type names `media_type` (parameters such as charset aside).
bool content_type_is(const httplib::Request& req, std::string_view media_type);

}  // namespace ovra_fake
