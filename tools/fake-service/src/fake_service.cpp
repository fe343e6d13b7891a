/*
 * Runs the fake service: starts and stops the HTTP server on its own thread, keeps the model in a
 * folder between runs, and lets a test read and change the model directly. Requests and direct
 * calls work on one model guarded by `mu`; `save_mu` guards saving and is taken before `mu` where
 * both are needed. Direct calls hand out copies, so nothing returned depends on the lock
 * afterwards. Where the model refuses a direct change, must() turns the failure into
 * std::invalid_argument, while trouble with the port or the disk comes back as text.
 */
#include "ovra_fake/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "demo.h"
#include "impl.h"
#include "util.h"

namespace ovra_fake {
namespace {

// Uses the message an API client would have seen, or "refused" if the failure's body has none.
[[noreturn]] void misuse(const ApiFailure& f) {
  throw std::invalid_argument(f.body.value("message", std::string("refused")));
}

// Unwraps a model result for the direct calls: the value is moved out, a failure throws. The
// constexpr branch lets the same template serve results that carry no value.
template <typename T>
T must(Outcome<T> outcome) {
  if (!outcome) misuse(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

}  // namespace

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The server goes first, so no request can change the model after the last save. Both calls do
// nothing if their part was never started.
FakeService::~FakeService() {
  stop();
  impl_->end_keeping();
}

// --- keeping the model across runs ---

std::expected<bool, std::string> FakeService::keep_state_in(const std::string& dir) {
  Impl& m = *impl_;
  // Taken before `mu`, as in save_now(). The opposite order in one of the two could deadlock.
  std::lock_guard save(m.save_mu);
  // Calling twice is a mistake in the calling program and throws. Trouble with the folder itself
  // is returned as text.
  if (m.state_dir) throw std::invalid_argument("the model is already kept in a folder");
  auto opened = StateDir::open(dir);
  if (!opened) return std::unexpected(opened.error());
  auto saved = opened->read();
  if (!saved) return std::unexpected(saved.error());
  bool restored = false;
  {
    std::lock_guard lock(m.mu);
    // The read can succeed and still hold nothing, for a folder without a saved state. The model
    // then stays as it is and the result is false.
    if (*saved) {
      // File contents are stored apart from the JSON and fetched by their hash through this
      // callback.
      auto done =
          m.state.restore(**saved, [&](const std::string& sha256) { return opened->blob(sha256); });
      if (!done) {
        return std::unexpected((opened->path() / "state.json").string() + ": " + done.error());
      }
      restored = true;
    }
    // Marks the present model as saved, so nothing is written until it changes.
    m.saved_generation = m.state.generation();
    m.saver_stop = false;
  }
  // Set only once all that can fail has succeeded, so after an error the folder does not count as
  // kept. The thread starts last because it uses everything set before.
  m.state_dir.emplace(std::move(*opened));
  // The thread holds a reference to the Impl, which therefore has to outlive it. The destructor
  // joins it through end_keeping().
  m.saver = std::thread([&m] { m.saver_loop(); });
  return restored;
}

std::expected<void, std::string> FakeService::save_state() { return impl_->save_now(); }

// Copies the model under `mu` and writes the copy with `mu` released, so requests go on during
// slow disk writes. `save_mu` stays held throughout, which keeps the saver thread and a direct
// save_state() from writing at the same time.
std::expected<void, std::string> FakeService::Impl::save_now() {
  std::lock_guard save(save_mu);
  // With no folder to keep the model in, saving counts as a success.
  if (!state_dir) return {};
  Json saved;
  State::Blobs blobs;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    generation = state.generation();
    if (generation == saved_generation) return {};
    saved = state.saved_form(blobs);
  }
  auto written = state_dir->write(saved, blobs);
  if (!written) {
    // The saver thread retries again and again, so an unchanged error is printed once only. A
    // success clears it, and the same error is printed anew if it returns later.
    if (written.error() != save_error) {
      std::fprintf(stderr, "fake service: cannot save its state: %s\n", written.error().c_str());
    }
    save_error = written.error();
    return written;
  }
  save_error.clear();
  std::lock_guard lock(mu);
  // Stores the number taken with the copy, not the current one. If the copy was made at 7 and the
  // model reached 8 during the write, 7 differs from 8 and the next look saves again.
  saved_generation = generation;
  return {};
}

void FakeService::Impl::saver_loop() {
  std::unique_lock lock(mu);
  while (!saver_stop) {
    // A few looks a second: changes that come in a burst are written together.
    saver_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return saver_stop; });
    // The wait also ends by timeout. `continue` goes back to the loop's condition, which ends the
    // thread on a stop and otherwise starts the next wait.
    if (saver_stop || state.generation() == saved_generation) continue;
    // save_now() takes `save_mu` and then `mu` itself, so holding `mu` here would deadlock.
    lock.unlock();
    bool ok = save_now().has_value();
    lock.lock();
    // After a failed write, try again less often.
    if (!ok) saver_cv.wait_for(lock, std::chrono::seconds(1), [&] { return saver_stop; });
  }
}

void FakeService::Impl::end_keeping() {
  // No thread means that keep_state_in() never succeeded or that this has already run, and there
  // is nothing to finish.
  if (!saver.joinable()) return;
  {
    // Setting the flag under `mu` keeps the saver from missing it between testing the flag and
    // going to sleep.
    std::lock_guard lock(mu);
    saver_stop = true;
  }
  saver_cv.notify_all();
  // The thread has to be gone before the final save, which catches changes made since its last
  // look.
  saver.join();
  (void)save_now();
}

namespace {

// The HTTP library reports itself running before its worker threads exist. A connection that the
// server closes again has been handled by a worker, so the pool is complete afterwards: callers
// that count threads or time their first request see the finished server. Nothing is sent, so the
// request log stays empty.
void wait_for_workers(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a numeric IPv4 address only. For a host name or an IPv6 address it returns at once, and
  // start() does not wait for the workers.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Limits each read to five seconds, so a server that never closes the connection cannot block
  // start() for good.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // Closing the sending side tells the server that no request will come, so it closes the
  // connection in turn.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    ::shutdown(fd, SHUT_WR);
    char byte;
    // Ends on 0, when the server has closed, and on -1, on an error or after the time limit.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

// Sets up a new server, adds handlers and routes, binds the port and only then listens on a thread
// of its own. It returns once connections are accepted. The failures after setup discard the
// server again, so a later call can start afresh.
std::expected<void, std::string> FakeService::start() {
  Impl& m = *impl_;
  if (m.running) return std::unexpected("already running");
  {
    std::lock_guard lock(m.mu);
    // Clears what an earlier stop() left behind, so the service can be started again.
    m.stopping = false;
  }
  m.server = std::make_unique<httplib::Server>();
  m.server->set_keep_alive_timeout(m.options.keep_alive_seconds);
  // At least one request per connection: a negative setting would turn into a huge number in the
  // cast.
  m.server->set_keep_alive_max_count(
      static_cast<size_t>(std::max(1, m.options.keep_alive_requests)));
  // Replies are written in several pieces; without this, Nagle's algorithm and delayed ACKs
  // hold each small reply back by tens of milliseconds on loopback.
  m.server->set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second service share the port
  // silently; a taken port must fail to start instead.
  m.server->set_socket_options([](int sock) {
    // Lets a restarted service bind its port again while old connections are still in TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112 6.3); the
  // library would instead read it until the client closes the connection, and then refuse it.
  m.server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      // The library hands the request it owns as const; the header only states the empty body.
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    // Unhandled makes the library go on to the routes. This handler only prepares the request.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m.server->set_error_handler(
      [&m](const httplib::Request& req, httplib::Response& res) { m.answer_unrouted(req, res); });
  if (m.options.admin_routes) m.register_admin_routes();
  m.register_api_routes();
  m.register_web_routes();
  // Everything else is an unknown route: answered like the service would, and still recorded.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    // Must be added after the real routes, because it matches each path and the first match wins.
    m.route(method, ".*", Auth::kNone, "", [](const httplib::Request&, Call&) {
      return failure_reply(failure(404, "no such route", "not_found"));
    });
  }
  int port = m.options.port;
  // Port 0 lets the system choose a free one, and the chosen number comes back from the bind.
  // Failure of either kind ends up as a port of 0 or less.
  if (port == 0) {
    port = m.server->bind_to_any_port(m.options.host);
  } else if (!m.server->bind_to_port(m.options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    m.server.reset();
    return std::unexpected("cannot listen on " + m.options.host + ":" +
                           std::to_string(m.options.port));
  }
  m.port = port;
  // Shared rather than a local variable, because the thread sets it when listening ends, which is
  // normally long after start() has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread gets a plain pointer, so the server may be destroyed only after the join, as the
  // failure path below and stop() both do.
  m.thread = std::thread([server = m.server.get(), done] {
    server->listen_after_bind();
    done->store(true);
  });
  // stop() only takes effect once the accept loop runs, so wait for it to start.
  while (!m.server->is_running() && !done->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Listening ended before or while start() waited for it. The thread is joined before its server
  // goes away.
  if (done->load()) {
    m.thread.join();
    m.server.reset();
    return std::unexpected("the server stopped at once");
  }
  m.running = true;
  wait_for_workers(m.options.host, port);
  return {};
}

// The order matters: threads waiting on `cv` are woken first, or the join would have to wait for
// them. Then the server stops accepting, its thread ends, and only then is it destroyed. A second
// call finds `running` false and does nothing.
void FakeService::stop() {
  Impl& m = *impl_;
  if (!m.running) return;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  m.cv.notify_all();
  m.server->stop();
  if (m.thread.joinable()) m.thread.join();
  m.server.reset();
  m.running = false;
}

bool FakeService::running() const { return impl_->running; }
int FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return impl_->base_url(); }

// --- users, pairing, tokens, web sessions ---

Actor FakeService::add_user(std::string name) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.add_user(std::move(name));
}

Actor FakeService::user(int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto a = impl_->state.find_user(id);
  if (!a) throw std::invalid_argument("unknown user " + std::to_string(id));
  return *a;
}

void FakeService::set_pairing_code(std::string code, int64_t user_id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->state.find_user(user_id)) throw std::invalid_argument("unknown user");
  impl_->state.add_pairing_code(std::move(code), user_id);
}

// Registers a device directly, without a pairing code, and returns only the token of the new pair.
std::string FakeService::issue_token(int64_t user_id, std::vector<std::string> scopes) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->state.find_user(user_id)) throw std::invalid_argument("unknown user");
  return impl_->state
      .register_device(user_id, "test-device", "linux", std::nullopt, std::move(scopes))
      .first;
}

void FakeService::accept_token(const std::string& token, int64_t user_id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->state.find_user(user_id)) throw std::invalid_argument("unknown user");
  if (token.empty()) throw std::invalid_argument("empty token");
  // A token that is already known keeps its device and user, even if `user_id` names someone else.
  if (impl_->state.device_for_token(token)) return;
  impl_->state.register_device(user_id, "restored-device", "linux", std::nullopt,
                               {"files:read", "files:write", "files:lock"}, token);
}

std::vector<std::pair<std::string, int64_t>> FakeService::live_tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.live_tokens();
}

void FakeService::revoke_token(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->state.revoke(token)) throw std::invalid_argument("unknown token");
}

void FakeService::revoke_all_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->state.revoke_all();
}

std::vector<DeviceInfo> FakeService::devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.devices();
}

DeviceInfo FakeService::device_of(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->state.device_for_token(token);
  if (!d) throw std::invalid_argument("unknown or revoked token");
  return d->info;
}

WebSession FakeService::create_web_session(int64_t user_id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->state.find_user(user_id)) throw std::invalid_argument("unknown user");
  auto [id, s] = impl_->state.new_web_session(user_id);
  // The first part is a finished name=value pair for a Cookie header, the second the CSRF token of
  // the same session.
  return WebSession{"ovra_fake_session=" + id, s->csrf};
}

void FakeService::expire_web_sessions() {
  std::lock_guard lock(impl_->mu);
  impl_->state.expire_web_sessions();
}

void FakeService::set_sync_token_enabled(bool enabled) {
  std::lock_guard lock(impl_->mu);
  impl_->state.sync_token_enabled = enabled;
}

// --- the remote tree ---

std::string FakeService::create_folder(std::string name, std::optional<std::string> parent_ulid,
                                       int64_t by, bool system_generated, bool is_private) {
  std::lock_guard lock(impl_->mu);
  return must(impl_->state.create_folder(std::move(name), std::move(parent_ulid), by,
                                         system_generated, is_private))
      ->ulid;
}

void FakeService::rename_folder(const std::string& ulid, std::string name, int64_t by) {
  std::lock_guard lock(impl_->mu);
  // The empty third argument leaves the parent alone, as when a PATCH request omits "parent_ulid".
  must(impl_->state.update_folder(ulid, std::move(name), std::nullopt, by, false));
}

void FakeService::move_folder(const std::string& ulid, std::optional<std::string> parent_ulid,
                              int64_t by) {
  std::lock_guard lock(impl_->mu);
  // The optional becomes the inner layer of the model's parent argument. An empty one therefore
  // means a move to the top level, not "leave it where it is".
  must(impl_->state.update_folder(ulid, std::nullopt, std::move(parent_ulid), by, false));
}

void FakeService::delete_folder(const std::string& ulid, int64_t by) {
  std::lock_guard lock(impl_->mu);
  must(impl_->state.delete_folder(ulid, by));
}

std::string FakeService::create_item(const std::string& folder_ulid, std::string name,
                                     std::string content, int64_t by) {
  std::lock_guard lock(impl_->mu);
  auto data = std::make_shared<const std::string>(std::move(content));
  return must(impl_->state.create_item(folder_ulid, std::move(name), data, by, std::nullopt))->ulid;
}

int64_t FakeService::update_content(const std::string& item_ulid, std::string content, int64_t by,
                                    std::optional<std::string> comment) {
  std::lock_guard lock(impl_->mu);
  auto data = std::make_shared<const std::string>(std::move(content));
  return must(impl_->state.add_version(item_ulid, data, by, std::move(comment)));
}

void FakeService::rename_item(const std::string& ulid, std::string name, int64_t by) {
  std::lock_guard lock(impl_->mu);
  must(impl_->state.update_item(ulid, std::move(name), std::nullopt, by, false));
}

void FakeService::move_item(const std::string& ulid, const std::string& folder_ulid, int64_t by) {
  std::lock_guard lock(impl_->mu);
  must(impl_->state.update_item(ulid, std::nullopt, folder_ulid, by, false));
}

void FakeService::delete_item(const std::string& ulid, int64_t by) {
  std::lock_guard lock(impl_->mu);
  must(impl_->state.delete_item(ulid, by, false));
}

void FakeService::lock_item(const std::string& ulid, int64_t by, std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->mu);
  // User and item are checked before the present lock is dropped, so a call with an unknown user
  // leaves that lock alone.
  if (!impl_->state.find_user(by)) throw std::invalid_argument("unknown user");
  Item* it = impl_->state.item(ulid);
  if (!it) throw std::invalid_argument("unknown item " + ulid);
  // A test takes the lock whoever holds it now.
  it->lock.reset();
  must(impl_->state.lock_item(ulid, by, ttl.count()));
}

void FakeService::unlock_item(const std::string& ulid) {
  std::lock_guard lock(impl_->mu);
  must(impl_->state.unlock_item(ulid, 0, true));
}

void FakeService::seed_demo() {
  std::lock_guard lock(impl_->mu);
  // The qualified name is needed: plain seed_demo would find this member function itself.
  ovra_fake::seed_demo(impl_->state);
}

// --- reading the model ---

std::vector<FolderInfo> FakeService::folders() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FolderInfo> out;
  for (const auto& [ulid, f] : impl_->state.all_folders()) {
    out.push_back(impl_->state.folder_info(f));
  }
  return out;
}

std::optional<FolderInfo> FakeService::folder(const std::string& ulid) const {
  std::lock_guard lock(impl_->mu);
  Folder* f = impl_->state.folder(ulid);
  if (!f) return std::nullopt;
  return impl_->state.folder_info(*f);
}

std::vector<ItemInfo> FakeService::items(std::optional<std::string> folder_ulid) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ItemInfo> out;
  if (folder_ulid) {
    for (const Item* it : impl_->state.items_in(*folder_ulid)) {
      out.push_back(impl_->state.item_info(*it));
    }
  } else {
    for (const auto& [ulid, it] : impl_->state.all_items()) {
      out.push_back(impl_->state.item_info(it));
    }
  }
  return out;
}

std::optional<ItemInfo> FakeService::item(const std::string& ulid) const {
  std::lock_guard lock(impl_->mu);
  Item* it = impl_->state.item(ulid);
  if (!it) return std::nullopt;
  return impl_->state.item_info(*it);
}

// Walks the path by names, one folder per step: "Dokumente/Berichte/Quartal 1.pdf" passes two
// folders and then finds the item. A leading slash gives an empty first name, which matches no
// folder unless one is named so.
std::optional<std::string> FakeService::find(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  const State& s = impl_->state;
  std::optional<std::string> parent;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto name = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    std::optional<std::string> next;
    for (const auto& [ulid, f] : s.all_folders()) {
      // On the first step `parent` is empty, which matches the folders of the top level.
      if (f.parent == parent && f.name == name) next = ulid;
    }
    // Items are looked for only in the last part and only below a folder. If a folder and an item
    // share the name, the folder is returned.
    if (!next && last && parent) {
      for (const auto& [ulid, it] : s.all_items()) {
        if (it.folder == *parent && it.name == name) return ulid;
      }
    }
    if (!next) return std::nullopt;
    if (last) return next;
    parent = next;
    path.remove_prefix(slash + 1);
  }
  // Reached by an empty path and by one with a trailing slash: "Fotos/" finds the folder, but
  // nothing is left to look up afterwards.
  return std::nullopt;
}

std::optional<std::string> FakeService::content(const std::string& item_ulid,
                                                std::optional<int64_t> version) const {
  std::lock_guard lock(impl_->mu);
  Item* it = impl_->state.item(item_ulid);
  if (!it) return std::nullopt;
  for (const auto& v : it->versions) {
    // Without a version number the current one is compared. An unknown number leaves the loop
    // without a match and gives none.
    if (v.number == version.value_or(it->current().number)) return *v.data;
  }
  return std::nullopt;
}

std::vector<UploadInfo> FakeService::uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.uploads();
}

std::vector<SubscriptionInfo> FakeService::subscriptions(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->state.device_for_token(token);
  if (!d) throw std::invalid_argument("unknown or revoked token");
  return d->subscriptions;
}

nlohmann::ordered_json FakeService::state_json() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.dump();
}

// --- change feed ---

int64_t FakeService::cursor() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.head();
}

std::vector<ChangeInfo> FakeService::changes(int64_t since) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ChangeInfo> out;
  for (const auto& e : impl_->state.events()) {
    // Strictly greater, so passing the id of the last event seen returns only newer ones.
    if (e.id > since) out.push_back(e);
  }
  return out;
}

void FakeService::lose_cursors() {
  std::lock_guard lock(impl_->mu);
  impl_->state.lose_cursors();
}

void FakeService::set_history_limit(std::size_t events) {
  std::lock_guard lock(impl_->mu);
  impl_->state.set_history_limit(events);
}

// --- uploads ---

void FakeService::set_merge_polls(int polls) {
  std::lock_guard lock(impl_->mu);
  impl_->state.merge_polls = polls;
}

void FakeService::fail_next_merge(std::string error_code) {
  std::lock_guard lock(impl_->mu);
  impl_->state.fail_next_merge = std::move(error_code);
}

void FakeService::set_chunk_size(int64_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->state.forced_chunk_size = bytes;
}

// --- clock ---

Time FakeService::now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.now();
}

void FakeService::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(impl_->mu);
  impl_->state.advance_clock(by);
}

// --- faults ---

void FakeService::inject(FaultRule rule) {
  std::lock_guard lock(impl_->mu);
  // Read before the rule is moved. Inside the braces below, the move comes first and the count
  // would be taken from a moved-from rule.
  int remaining = rule.times;
  impl_->faults.push_back(Impl::ActiveRule{std::move(rule), remaining});
}

void FakeService::clear_faults() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
    // A counter rather than a flag, so nothing has to be reset before the next hang.
    ++impl_->hang_generation;
  }
  impl_->cv.notify_all();
}

void FakeService::release_hangs() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->hang_generation;
  }
  // Notified after the lock is released, so a woken thread can take `mu` without waiting for this
  // one.
  impl_->cv.notify_all();
}

// --- requests ---

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    // An empty method matches each request; otherwise upper and lower case do not matter.
    bool method_ok =
        method.empty() || util::to_lower_ascii(method) == util::to_lower_ascii(r.method);
    if (method_ok && path_matches(path, r.path)) out.push_back(r);
  }
  return out;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Adds up the entries dropped so far, so `log_base` plus an index keeps rising across clears. It
  // has to come before clear(), while size() still gives the old count.
  impl_->log_base += impl_->log.size();
  impl_->log.clear();
}

}  // namespace ovra_fake
