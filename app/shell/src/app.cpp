/*
 * Holds at most one live application object per process and drives its GTK main loop, its windows
 * and trays, the web contexts behind them and the calls their pages make. create() records the
 * calling thread as the main thread, and run() then starts the setup hook, loops until exit(),
 * drops leftover jobs and runs the exit hooks. Windows and trays are built on the main thread
 * through call_on_main and looked up under mutex_, while contexts_ has no lock and belongs to the
 * main thread. Pages load embedded assets through serve_local, and their commands pass the
 * permission check in dispatch before the command handler sees them.
 */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "app_impl.h"
#include "gobject_ptr.h"
#include "ovra_core/log.h"
#include "ovra_core/unique_fd.h"
#include "shell/opener.h"
#include "tray_impl.h"
#include "url_parts.h"
#include "window_impl.h"

namespace shell {
namespace {

constexpr ovra_core::log::Logger kLog("ovra::shell");

// Set by create() and cleared as the last step of the destructor. It holds no share of ownership,
// so a pointer from current_app() does not keep the application alive.
std::atomic<AppImpl*> g_app{nullptr};

// Answers with the asset and status 200, or with an empty text/plain body and 404 when the path is
// unknown. `data` is the raw AppImpl pointer registered in make_context, so the application must
// outlive every context.
void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // Only the local origin's own pages load from it: the web engine applies no frame-ancestors
  // policy to a custom scheme, so a remote page could otherwise frame it or load its files.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // A request without a view, or from a view without a URI, counts as coming from another page.
  if (page == nullptr || !is_local_url(page)) {
    kLog.warn("refused a local-origin request from another page",
              {{"page", page != nullptr ? std::string(page) : std::string()}});
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "the local origin serves its own pages only");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  // The path says nothing of the host or port, so the whole URI has to be local as well. Any
  // mismatch leaves `asset` null and ends in the 404 below.
  if (uri != nullptr && is_local_url(uri) && path != nullptr) asset = app->assets().find(path);

  std::string body = asset != nullptr ? asset_body(*asset) : std::string();
  // The stream borrows these bytes and may be read after this function returns, so they live on
  // the heap. Attaching the string to the stream as object data ties its life to the stream's.
  auto* copy = new std::string(std::move(body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      copy->data(), static_cast<gssize>(copy->size()),
      [](gpointer) {}));  // the string is freed with the response below
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(copy->size())));
  g_object_set_data_full(G_OBJECT(stream.get()), "ovra-body", copy,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(app->assets().csp).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The type goes into the header list too: a response with its own headers takes the type
  // from there, and without it "nosniff" would block scripts and style sheets.
  std::string type = asset != nullptr ? std::string(asset->content_type) : "text/plain";
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  if (asset != nullptr) {
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  } else {
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Creates `base` / `relative` with mode 0700 for every folder from `base` down, narrowing those
// that exist (they hold nothing of anyone else); `base`'s parents are the caller's.
void make_private_dirs(const std::filesystem::path& base, const std::filesystem::path& relative) {
  std::error_code ec;
  // An error is ignored here because a missing parent makes the first mkdir below fail, which ends
  // the walk.
  std::filesystem::create_directories(base.parent_path(), ec);
  std::filesystem::path dir = base;
  auto make = [](const std::filesystem::path& p) {
    struct stat st {};
    // EEXIST means that something else created the entry between the lstat and the mkdir, and
    // counts as present.
    if (::lstat(p.c_str(), &st) != 0) return ::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST;
    // Only a real directory of this user is narrowed; lstat reports a symbolic link as a link, so
    // its target keeps its mode. For 0755 the test gives 055, and the mask then leaves 0700.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      ::chmod(p.c_str(), st.st_mode & 07700);
    }
    return true;
  };
  if (!make(dir)) return;
  // For "webview/default/data" this makes base/webview, then base/webview/default, then
  // base/webview/default/data, and stops at the first failure.
  for (const auto& part : relative) {
    dir /= part;
    if (!make(dir)) return;
  }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  // setw holds for one output only, so it is repeated for each byte, and int{b} prints a number
  // instead of a character. The padding keeps ids apart: {0x01, 0x11} gives "0111" and {0x11,
  // 0x01} gives "1101", where both would be "111" without it.
  for (auto b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int{b};
  return out.str();
}

}  // namespace

AppImpl* current_app() { return g_app.load(); }

std::expected<std::shared_ptr<Application>, std::string> Application::create(AppOptions options) {
  if (g_app.load() != nullptr) return std::unexpected(std::string("an application exists already"));
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error to handle.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open a display (is DISPLAY set?)"));
  }
  auto app = std::make_shared<AppImpl>(std::move(options));
  g_app.store(app.get());
  return app;
}

// options_ is declared before assets_, so it is already filled when the asset table is chosen from
// it. A null table in the options selects the embedded one.
AppImpl::AppImpl(AppOptions options)
    : options_(std::move(options)),
      assets_(options_.assets != nullptr ? options_.assets : &embedded_assets()),
      main_thread_(std::this_thread::get_id()) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The default until on_new_window_request replaces it: the link goes to the opener, and a
  // failure is only logged.
  new_window_ = [](std::string_view url) {
    if (auto r = opener::open_url(url); !r) kLog.warn("cannot open link", {{"error", r.error()}});
  };
}

AppImpl::~AppImpl() {
  // No program code runs while the application comes down.
  setup_ = nullptr;
  command_ = nullptr;
  permission_ = nullptr;
  window_event_ = nullptr;
  new_window_ = nullptr;
  // Shares are collected under the lock and the windows destroyed after it is released.
  // window_destroyed takes the same non-recursive mutex, so a destroy() that reaches it would
  // deadlock under the lock.
  std::vector<std::shared_ptr<WindowImpl>> open;
  std::vector<std::shared_ptr<TrayImpl>> trays;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_) open.push_back(w);
    for (auto& [id, t] : trays_) trays.push_back(t);
    trays_.clear();
  }
  for (auto& w : open) (void)w->destroy();
  trays.clear();
  // Let WebKit finish what the destroyed views left queued.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // After a finished run() there is normally nothing left to drop; without one, this is what
  // discards the posted jobs.
  close_main_jobs();
  // The contexts go while the other members still exist, because their scheme handler holds a raw
  // pointer to this object.
  contexts_.clear();
  g_main_loop_unref(loop_);
  g_app.store(nullptr);
}

// Returns the exit code, or the setup hook's error. On a setup error the exit hooks do not run and
// the process is not ended here, whatever the options say.
std::expected<int, std::string> AppImpl::run() {
  std::optional<std::string> setup_error;
  struct Start {
    AppImpl* app;
    std::optional<std::string>* error;
    bool ran = false;
  } start{this, &setup_error};
  // Setup is queued instead of called directly so that its g_main_loop_quit meets a running loop.
  // The high priority puts it ahead of jobs that run_on_main posted earlier.
  const guint start_source = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        s->ran = true;
        if (s->app->setup_) {
          if (auto r = s->app->setup_(*s->app); !r) {
            *s->error = r.error();
            g_main_loop_quit(s->app->loop_);
          }
        }
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  // A quit sent before the loop starts has no effect on a later g_main_loop_run, so an early
  // exit() is recognised by this flag.
  if (!exit_requested_.load()) g_main_loop_run(loop_);
  // An exit before the start ran leaves it queued, pointing at this frame: whoever runs the
  // context next would run it.
  if (!start.ran) g_source_remove(start_source);
  // Closing comes before the exit hooks, so threads waiting in call_on_main are released first and
  // a hook that joins such a thread does not wait for ever.
  close_main_jobs();
  if (setup_error) return std::unexpected(*setup_error);

  int code = exit_code_.load();
  // Hooks run in reverse order of registration, so a later one can still use what an earlier one
  // will tear down.
  for (auto it = exit_hooks_.rbegin(); it != exit_hooks_.rend(); ++it) (*it)();
  if (options_.end_process_on_exit) {
    // _exit skips the stdio flush, the atexit handlers and the static destructors, so buffered
    // output is written out by hand.
    std::fflush(nullptr);
    _exit(code);
  }
  return code;
}

// When called more than once before run() reads the code, the last value wins.
void AppImpl::exit(int code) {
  exit_code_.store(code);
  exit_requested_.store(true);
  g_main_loop_quit(loop_);
}

// Queues `fn` even when the caller is on the main thread, so it runs in a later turn of the loop
// and never inside this call.
void AppImpl::run_on_main(std::function<void()> fn) {
  struct Job {
    // Shared ownership keeps the mutex and the set alive for as long as a job refers to them, even
    // past the AppImpl.
    std::shared_ptr<MainJobs> jobs;
    guint id = 0;
    std::function<void()> fn;
  };
  std::unique_lock lock(main_jobs_->mutex);
  // Nothing runs the loop any more: `fn` goes when this returns (after the lock).
  if (main_jobs_->closed) return;
  auto* job = new Job{main_jobs_, 0, std::move(fn)};
  GSource* source = g_idle_source_new();
  // An idle source would by default wait behind GTK's layout and drawing; this priority puts
  // posted jobs ahead of them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The destroy notify deletes the job whether it ran or close_main_jobs destroyed its source, so
  // the captures of `fn` are released in both cases.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        {
          // The id leaves the set before `fn` runs, so a later close does not look for a finished
          // source. The lock ends with this block because `fn` may itself call run_on_main.
          std::lock_guard l(j->jobs->mutex);
          j->jobs->pending.erase(j->id);
        }
        j->fn();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // The callback takes the lock before it looks at the id, so it sees the id set here.
  job->id = g_source_attach(source, nullptr);
  main_jobs_->pending.insert(job->id);
  // The context holds its own reference since the attach; this drops the one from creation.
  g_source_unref(source);
}

void AppImpl::close_main_jobs() {
  std::set<guint> pending;
  {
    std::lock_guard lock(main_jobs_->mutex);
    main_jobs_->closed = true;
    pending.swap(main_jobs_->pending);
  }
  // Outside the lock: a dropped job's destructors may post again (and are then dropped too).
  for (guint id : pending) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
  }
}

std::expected<std::shared_ptr<Window>, std::string> AppImpl::create_window(WindowOptions options) {
  auto result = call_on_main([this, options = std::move(options)]() mutable
                             -> std::expected<std::shared_ptr<Window>, std::string> {
    if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
    {
      // The lock covers only the check and is released before WindowImpl::create, so code that
      // runs during creation can call window() or windows() without deadlocking.
      std::lock_guard lock(mutex_);
      if (windows_.contains(options.label)) {
        return std::unexpected("a window labelled " + options.label + " exists already");
      }
    }
    // Copied because `options` is moved away on the next line and the map still needs the key.
    std::string label = options.label;
    auto window = WindowImpl::create(*this, std::move(options));
    if (!window) return std::unexpected(window.error());
    std::lock_guard lock(mutex_);
    windows_.emplace(label, *window);
    return std::shared_ptr<Window>(*window);
  });
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

std::shared_ptr<Window> AppImpl::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A snapshot in label order. The shares keep each window object alive even if window_destroyed
// removes it from the map meanwhile.
std::vector<std::shared_ptr<Window>> AppImpl::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

std::expected<std::shared_ptr<Tray>, std::string> AppImpl::create_tray(TrayOptions options) {
  auto result = call_on_main([this, options = std::move(options)]() mutable
                             -> std::expected<std::shared_ptr<Tray>, std::string> {
    {
      std::lock_guard lock(mutex_);
      // An empty id and a duplicate share one message; with an empty id the message ends after the
      // colon.
      if (options.id.empty() || trays_.contains(options.id)) {
        return std::unexpected("tray id taken or empty: " + options.id);
      }
    }
    std::string id = options.id;
    auto tray = TrayImpl::create(*this, std::move(options));
    if (!tray) return std::unexpected(tray.error());
    std::lock_guard lock(mutex_);
    trays_.emplace(id, *tray);
    return std::shared_ptr<Tray>(*tray);
  });
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

std::shared_ptr<Tray> AppImpl::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// Returns a new reference that web_context puts into contexts_. An empty data_dir selects an
// ephemeral data manager, and then no folders and no cookie file are made.
WebKitWebContext* AppImpl::make_context(const std::string& dir_name) {
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (options_.data_dir.empty()) {
    manager.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    auto base = options_.data_dir / "webview" / dir_name;
    // Cookies and storage of signed-in sessions: readable by this user only, made so before the
    // web engine writes anything there.
    for (const char* leaf : {"data", "cache"}) {
      make_private_dirs(options_.data_dir, std::filesystem::path("webview") / dir_name / leaf);
    }
    auto data = (base / "data").string();
    auto cache = (base / "cache").string();
    manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
  }
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr));
  if (!options_.data_dir.empty()) {
    auto cookies = (options_.data_dir / "webview" / dir_name / "cookies.sqlite").string();
    // The cookie database's journal files take the database file's mode.
    const ovra_core::UniqueFd fd(
        ::open(cookies.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mode given to open applies only to a file it creates, so a database that already exists
    // is narrowed here.
    if (fd) ::fchmod(fd.get(), 0600);
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  manager.reset();
  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve_local, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

// Windows that ask for the same store share one context, and with it cookies and storage. The id
// {0x0a, 0xff} becomes "store-0aff"; the prefix keeps every id apart from "default". The returned
// pointer is borrowed and lasts until the destructor clears contexts_.
WebKitWebContext* AppImpl::web_context(const std::optional<std::vector<std::uint8_t>>& store_id) {
  std::string name = store_id ? "store-" + hex(*store_id) : "default";
  auto it = contexts_.find(name);
  if (it != contexts_.end()) return it->second.get();
  WebKitWebContext* context = make_context(name);
  contexts_.emplace(name, GObjectPtr<WebKitWebContext>(context));
  return context;
}

// Drops only the map's share; copies handed out earlier keep the object alive.
void AppImpl::window_destroyed(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void AppImpl::handle_window_event(Window& window, WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

void AppImpl::handle_new_window_request(const std::string& url) {
  if (new_window_) new_window_(url);
}

void AppImpl::dispatch(Invocation invocation, const std::string& document_url) {
  const Call& call = invocation.call;
  // Without a permission hook every call is refused. When the call's URL and the document's URL
  // differ, both must pass; when they are equal, the hook is asked once.
  bool allowed =
      permission_ && permission_(call.command, call.window_label, call.url) &&
      (document_url == call.url || permission_(call.command, call.window_label, document_url));
  if (!allowed) {
    refused_calls.fetch_add(1);
    invocation.resolver.reject(not_allowed_text(call.command));
    return;
  }
  // `call` refers into `invocation`, which the handler receives, so the resolver and the command
  // name are copied first for the rejection below.
  Resolver keep = invocation.resolver;
  std::string command = call.command;
  // A handler that returns false, or no handler at all, has the call rejected as not found. After
  // true, answering is left to the handler.
  bool taken = command_ && command_(invocation);
  if (!taken) keep.reject(not_found_text(command));
}

}  // namespace shell
