/*
 * Runs one GTK window with a WebKit view and connects its pages to native commands. create() sets
 * up scripts, signals and widgets; later calls reach the main thread through on_main(), which
 * refuses them once on_destroy() has cleared the pointers. A page's call enters at on_message(),
 * passes the origin check and goes to the app's dispatch() with a Resolver whose sink replies to
 * WebKit; events travel the other way as script from emit(). Where WebKit finishes later, the
 * caller waits on a OneShot. The current URL has its own mutex, so url() can be read without going
 * to the main thread.
 */
#include <cairo.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge_scripts.h"
#include "gobject_ptr.h"
#include "ovra_core/log.h"
#include "url_parts.h"
#include "window_impl.h"

namespace shell {
namespace {

constexpr ovra_core::log::Logger kLog("ovra::shell::window");

// Consumes the error: the caller's pointer is dangling after this call.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Origin pattern -> WebKit user-script pattern. WebKit ignores ports and lets "*.host" match the
// bare host too, so this is a superset; the native check on each call is exact.
std::string webkit_pattern(const std::string& pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string::npos) return pattern;
  std::string rest = pattern.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.back() != ']') {
    rest = rest.substr(0, colon);
  }
  return pattern.substr(0, sep) + "://" + rest + "/*";
}

// NULL-terminated array of WebKit patterns; empty input gives no array (every page).
class PatternList {
 public:
  explicit PatternList(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) texts_.push_back(webkit_pattern(p));
    // The pointers are taken once texts_ is complete: growing the vector moves its strings, and
    // pointers into short ones would dangle.
    for (const auto& t : texts_) ptrs_.push_back(t.c_str());
    ptrs_.push_back(nullptr);
  }
  // The array points into this object, which must outlive the call that reads it.
  const char* const* get() const { return texts_.empty() ? nullptr : ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> ptrs_;
};

// `source` run only on pages whose origin matches one of `allowlist` exactly: WebKit's own
// patterns ignore ports. The guard reads the location at document start, before page scripts.
std::string guarded_source(const std::string& source, const std::vector<std::string>& allowlist) {
  nlohmann::json allow = nlohmann::json::array();
  for (const auto& pattern : allowlist) {
    // A pattern without "://" is left out and so admits no page, just as url_matches() refuses it.
    if (auto split = split_url_pattern(pattern)) {
      // The location names a scheme's default port as "" (as the native check compares).
      std::string port = split->port;
      if ((split->scheme == "http" && port == "80") ||
          (split->scheme == "https" && port == "443")) {
        port.clear();
      }
      allow.push_back({split->scheme + ":", split->host, port});
    }
  }
  // The script compares as url_matches() does: a wildcard needs at least one more character before
  // the dot. The line break after the source keeps a line comment at its end from swallowing the
  // closing brace.
  return "if ((function (l, allow) {\n"
         "  for (var i = 0; i < allow.length; i++) {\n"
         "    var a = allow[i], h = l.hostname;\n"
         "    if (l.protocol !== a[0]) continue;\n"
         "    if (a[1].indexOf('*.') === 0) {\n"
         "      var d = a[1].slice(1);\n"
         "      if (h.length <= d.length || h.slice(-d.length) !== d) continue;\n"
         "    } else if (h !== a[1]) continue;\n"
         "    if (a[2] === '*' || l.port === a[2]) return true;\n"
         "  }\n"
         "  return false;\n"
         "})(window.location, " +
         allow.dump(-1, ' ', true) + ")) {\n" + source + "\n}\n";
}

// The script runs in the top frame alone, not in iframes. A null `world` is the page's own script
// world; a named one shares the DOM with the page but not its JavaScript globals.
void add_script(WebKitUserContentManager* content, const std::string& source,
                const std::vector<std::string>& allowlist, const char* world) {
  PatternList allow(allowlist);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.get(),
                                   nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             allow.get(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script, so this one is dropped.
  webkit_user_script_unref(script);
}

// Holds what is needed to answer one bridge call on the main thread.
struct PendingReply {
  // Reply and context are both held by reference, since a command may answer long after
  // on_message() has returned.
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    context.reset();
    webkit_script_message_reply_unref(reply);
  }
  // With `ok` the payload must already be JSON text and is sent as it is; otherwise it is plain
  // text and gets quoted. So (true, "42") sends 142 and (false, "no") sends 0"no". Main thread
  // only.
  void send(bool ok, const std::string& payload) {
    // "1" + JSON value, or "0" + the error as a JSON string.
    std::string text = ok ? "1" + payload
                          : "0" + nlohmann::json(payload).dump(
                                      -1, ' ', false, nlohmann::json::error_handler_t::replace);
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

// Delivers an answer on the main thread: directly when already there, queued otherwise.
Resolver::Sink make_sink(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](bool ok, std::string payload) mutable {
    struct Job {
      std::shared_ptr<PendingReply> pending;
      bool ok;
      std::string payload;
    };
    // True when this thread holds the default main context, as it does inside a main loop
    // callback. Outside the loop even the main thread takes the queued path.
    if (g_main_context_is_owner(nullptr) != FALSE) {
      pending->send(ok, payload);
      return;
    }
    // Not g_main_context_invoke: from a worker it runs the reply right there whenever no thread
    // holds the main context at that moment (before or after the loop runs, or between the
    // iterations of a loop pumped by hand), and WebKit must only be used from the main thread.
    auto* job = new Job{std::move(pending), ok, std::move(payload)};
    // Default priority instead of idle priority keeps a reply from waiting behind redraws.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->pending->send(j->ok, j->payload);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  };
}

}  // namespace

// Decides what a window may load. Text without a colon, such as "index.html", goes to local_url();
// anything with one is treated as a full URL, so "a:b.html" is read as having the scheme "a". The
// result is ready to be given to WebKit.
std::expected<std::string, std::string> resolve_window_url(std::string_view url) {
  if (url.empty()) return std::string("about:blank");
  if (url.find("://") == std::string_view::npos && url.find(':') == std::string_view::npos) {
    return local_url(url);
  }
  auto parts = parse_url(url);
  if (!parts) return std::unexpected("not a valid URL: " + std::string(url));
  if (parts->scheme == "http" || parts->scheme == "https") {
    // "http:page" parses, yet names no host to load from.
    if (parts->host.empty()) return std::unexpected("not a valid URL: " + std::string(url));
    return std::string(url);
  }
  if (is_local_url(url)) return std::string(url);
  if (url == "about:blank") return std::string(url);
  return std::unexpected("URL scheme not allowed in a window: " + parts->scheme);
}

WindowImpl::WindowImpl(AppImpl& app, WindowOptions options)
    : app_(app), options_(std::move(options)) {}

WindowImpl::~WindowImpl() = default;

std::expected<std::shared_ptr<WindowImpl>, std::string> WindowImpl::create(AppImpl& app,
                                                                           WindowOptions options) {
  auto url = resolve_window_url(options.url);
  if (!url) return std::unexpected(url.error());
  std::shared_ptr<WindowImpl> self(new WindowImpl(app, std::move(options)));
  // `options` has been moved from by now, so the rest reads the window's own copy.
  const WindowOptions& o = self->options_;

  self->context_ = app.web_context(o.data_store_id);
  // The window keeps this reference besides the one the web view takes; on_destroy() drops it.
  self->content_ = webkit_user_content_manager_new();
  // An empty allowlist means the script runs on all pages, without a guard. Otherwise it is
  // filtered twice: roughly by WebKit's patterns, then exactly by the guard.
  for (const auto& script : o.init_scripts) {
    add_script(
        self->content_,
        script.allowlist.empty() ? script.source : guarded_source(script.source, script.allowlist),
        script.allowlist, nullptr);
  }
  if (!o.bridge_allowlist.empty()) {
    // Guarded like the init scripts: a page on another port of an allowed host gets no bridge.
    add_script(self->content_, guarded_source(kPageScript, o.bridge_allowlist), o.bridge_allowlist,
               nullptr);
    add_script(self->content_, guarded_source(kRelayScript, o.bridge_allowlist), o.bridge_allowlist,
               kBridgeWorld);
    // Registered for the bridge world alone, so page scripts do not see the handler; the relay
    // script, which runs in that world, does.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        self->content_, kBridgeHandler, kBridgeWorld);
    // The signal's detail is the handler name. The pointer passed along adds no reference to the
    // window, which is why on_destroy() has to disconnect it.
    g_signal_connect(self->content_,
                     (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(&WindowImpl::on_message), self.get());
  }

  // WebKit accepts the context and the content manager at construction only, so both must exist by
  // now.
  self->webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_,
                                                "user-content-manager", self->content_, nullptr));
  g_signal_connect(self->webview_, "notify::uri", G_CALLBACK(&WindowImpl::on_uri), self.get());
  g_signal_connect(self->webview_, "create", G_CALLBACK(&WindowImpl::on_create), self.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = window;
  // The widget owns this copy of the label and frees it when it goes.
  g_object_set_data_full(G_OBJECT(window), "ovra-label", g_strdup(o.label.c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable ? TRUE : FALSE);
  if (o.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // GTK reads this when the window is mapped, so it must be set before the window is shown.
  gtk_window_set_focus_on_map(GTK_WINDOW(window), o.focus ? TRUE : FALSE);
  // The container takes over the view's floating reference: the GTK window owns the view, and
  // webview_ merely points to it until on_destroy().
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->webview_));
  g_signal_connect(window, "delete-event", G_CALLBACK(&WindowImpl::on_delete), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&WindowImpl::on_destroy), self.get());
  // Shown even when the window starts hidden, because show() later reveals just the toplevel.
  gtk_widget_show(GTK_WIDGET(self->webview_));
  if (o.visible) gtk_widget_show(window);

  {
    // Stored before the load starts, so url() has an answer before WebKit first reports one.
    std::lock_guard lock(self->url_mutex_);
    self->url_ = *url;
  }
  webkit_web_view_load_uri(self->webview_, url->c_str());
  return self;
}

// Runs `fn` on the main thread against a window known to be open, and waits for its result. A
// failed hop to the main thread and a closed window both come back as the same kind of error text.
template <class F>
auto WindowImpl::on_main(F&& fn)
    -> std::expected<std::invoke_result_t<F, WindowImpl&>, std::string> {
  using R = std::invoke_result_t<F, WindowImpl&>;
  // Keeps the object alive until the call has run, even if its other owners let go meanwhile.
  auto self = shared_from_this();
  auto result = app_.call_on_main(
      [self, fn = std::forward<F>(fn)]() mutable -> std::expected<R, std::string> {
        // Tested inside the main-thread call because on_destroy() clears window_ there; a test in
        // the calling thread could be out of date at once.
        if (self->window_ == nullptr) return std::unexpected(self->closed_text());
        if constexpr (std::is_void_v<R>) {
          fn(*self);
          return {};
        } else {
          return fn(*self);
        }
      });
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

std::expected<void, std::string> WindowImpl::show() {
  return on_main([](WindowImpl& w) { gtk_widget_show(w.window_); });
}

std::expected<void, std::string> WindowImpl::hide() {
  return on_main([](WindowImpl& w) { gtk_widget_hide(w.window_); });
}

std::expected<void, std::string> WindowImpl::set_focus() {
  // Presenting also shows a hidden window and restores a minimized one.
  return on_main([](WindowImpl& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

std::expected<void, std::string> WindowImpl::unminimize() {
  return on_main([](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

// A request, not a certainty: GTK delivers a delete-event later from the main loop, and
// on_delete() may keep the window open. Success means the request was made.
std::expected<void, std::string> WindowImpl::close() {
  return on_main([](WindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
}

// Sends no delete-event, so a handler cannot prevent it. on_destroy() runs within the call.
std::expected<void, std::string> WindowImpl::destroy() {
  return on_main([](WindowImpl& w) { gtk_widget_destroy(w.window_); });
}

std::expected<bool, std::string> WindowImpl::is_visible() {
  // Tells whether the window is shown in GTK's sense; a minimized or covered one still counts as
  // visible.
  return on_main([](WindowImpl& w) { return gtk_widget_get_visible(w.window_) != FALSE; });
}

std::expected<void, std::string> WindowImpl::navigate(std::string_view url) {
  // Checked before anything changes, so a refused URL leaves the page and url_ as they were.
  auto resolved = resolve_window_url(url);
  if (!resolved) return std::unexpected(resolved.error());
  return on_main([u = *resolved](WindowImpl& w) {
    {
      // The lock must end before the load: WebKit may report the new URI from within that call,
      // and on_uri() takes the same mutex.
      std::lock_guard lock(w.url_mutex_);
      w.url_ = u;
    }
    webkit_web_view_load_uri(w.webview_, u.c_str());
  });
}

// Callable from any thread. It returns a copy, and still gives the last URL after the window has
// closed.
std::string WindowImpl::url() const {
  std::lock_guard lock(url_mutex_);
  return url_;
}

// Clears the whole data store behind this window's web context, so other windows on the same
// context lose their data too. Returns when WebKit has finished.
std::expected<void, std::string> WindowImpl::clear_browsing_data() {
  auto done = std::make_shared<OneShot<std::optional<std::string>>>();
  auto started = on_main([done](WindowImpl& w) {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(w.context_);
    // A C callback gets a single pointer, so the shared_ptr travels in a heap box that the
    // callback's unique_ptr deletes on success and on failure.
    auto* holder = new std::shared_ptr<OneShot<std::optional<std::string>>>(done);
    // The 0 is the time span: data of any age is cleared.
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<OneShot<std::optional<std::string>>>> h(
              static_cast<std::shared_ptr<OneShot<std::optional<std::string>>>*>(data));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                       &error)) {
            (*h)->set(std::nullopt);
          } else {
            (*h)->set("clearing browsing data failed: " + take_error(error));
          }
        },
        holder);
  });
  // If the request never started, no callback will come and the wait below would not end.
  if (!started) return std::unexpected(started.error());
  // The callback runs on the main loop, so the wait is told when it is called on that very thread:
  // plain blocking there would keep the callback from running.
  auto error = done->wait(app_.is_main_thread());
  if (error) return std::unexpected(*error);
  return {};
}

std::expected<void, std::string> WindowImpl::emit(std::string_view event,
                                                  const nlohmann::json& payload) {
  nlohmann::json message = {{"event", std::string(event)}, {"payload", payload}};
  // Encoded twice: this gives JSON text, and the second dump turns that text into a string
  // literal. Event "tick" with payload 1 is delivered as "{\"event\":\"tick\",\"payload\":1}".
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A JSON string literal is a valid script literal once every non-ASCII character is escaped.
  std::string script =
      "globalThis.__ovraDeliver && globalThis.__ovraDeliver(" +
      nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
  auto self = shared_from_this();
  // window_ may be read on the main thread only. From another thread a closed window is noticed in
  // the queued job instead, which drops the event although the caller got success.
  if (app_.is_main_thread() && window_ == nullptr) return std::unexpected(closed_text());
  app_.run_on_main([self, script = std::move(script)] {
    if (self->webview_ == nullptr) return;
    // The origin is checked when the job runs, because the page may have navigated since emit()
    // was called.
    const char* uri = webkit_web_view_get_uri(self->webview_);
    if (uri == nullptr || !url_matches_any(self->options_.bridge_allowlist, uri)) return;
    webkit_web_view_evaluate_javascript(self->webview_, script.c_str(),
                                        static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return {};
}

std::expected<void, std::string> WindowImpl::save_snapshot(const std::filesystem::path& png) {
  using Result = std::optional<std::string>;
  // An empty optional stands for success; a string is the error.
  auto done = std::make_shared<OneShot<Result>>();
  struct Job {
    std::shared_ptr<OneShot<Result>> done;
    std::string path;
  };
  auto started = on_main([done, path = png.string()](WindowImpl& w) {
    webkit_web_view_get_snapshot(
        w.webview_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Owns the job from here, so the early return frees it too.
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            job->done->set("snapshot failed: " + take_error(error));
            return;
          }
          // The file is written on the main thread, inside the completion callback, so a caller
          // that gets success can read it at once.
          cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) {
            job->done->set("cannot write " + job->path + ": " + cairo_status_to_string(status));
          } else {
            job->done->set(std::nullopt);
          }
        },
        new Job{done, path});
  });
  if (!started) return std::unexpected(started.error());
  auto error = done->wait(app_.is_main_thread());
  if (error) return std::unexpected(*error);
  return {};
}

// Runs `body` as the body of an async function in the page's own script world and returns its
// result as JSON text. "return 1 + 1" gives 2; a returned promise is awaited, and an exception
// becomes the error.
std::expected<std::string, std::string> WindowImpl::run_script(std::string_view body) {
  using Result = std::expected<std::string, std::string>;
  auto done = std::make_shared<OneShot<Result>>();
  auto started = on_main([done, b = std::string(body)](WindowImpl& w) {
    webkit_web_view_call_async_javascript_function(
        w.webview_, b.c_str(), static_cast<gssize>(b.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<OneShot<Result>>> d(
              static_cast<std::shared_ptr<OneShot<Result>>*>(data));
          GError* error = nullptr;
          GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error));
          if (value == nullptr) {
            (*d)->set(std::unexpected(take_error(error)));
            return;
          }
          // A result without a JSON form, such as undefined, gives a null pointer here and is
          // reported as "null".
          GCharPtr json(jsc_value_to_json(value.get(), 0));
          // Released before set() lets the waiting caller go on, so no JavaScript value is still
          // held by then.
          value.reset();
          (*d)->set(std::string(json ? json.get() : "null"));
        },
        new std::shared_ptr<OneShot<Result>>(done));
  });
  if (!started) return std::unexpected(started.error());
  return done->wait(app_.is_main_thread());
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  WindowEvent event{WindowEventKind::kCloseRequested};
  // The app's handler may drop the last outside reference to the window while it runs.
  auto keep = self->shared_from_this();
  self->app_.handle_window_event(*self, event);
  // TRUE stops GTK's default action and the window stays; FALSE lets GTK destroy it, which leads
  // to on_destroy().
  return event.prevent_close ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // Needed to the end of the function: the app may let go of the window in window_destroyed(), and
  // the event after it still uses the object.
  auto keep = self->shared_from_this();
  if (self->content_ != nullptr) {
    GObjectPtr<WebKitUserContentManager> content(std::exchange(self->content_, nullptr));
    // The content manager and the view can outlive the window if something else holds them; a
    // signal from either would then reach a freed object.
    g_signal_handlers_disconnect_by_data(content.get(), self);
  }
  if (self->webview_ != nullptr) g_signal_handlers_disconnect_by_data(self->webview_, self);
  // Cleared before the app is told, so that calls made from its handlers, and jobs queued earlier,
  // find the window closed.
  self->webview_ = nullptr;
  self->window_ = nullptr;
  self->app_.window_destroyed(self->options_.label);
  WindowEvent event{WindowEventKind::kDestroyed};
  self->app_.handle_window_event(*self, event);
}

void WindowImpl::on_uri(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  const char* uri = webkit_web_view_get_uri(self->webview_);
  std::lock_guard lock(self->url_mutex_);
  // Follows redirects and link clicks, so url() tells where the view is and not just where it was
  // sent.
  self->url_ = uri != nullptr ? uri : "";
}

// Called when a page asks for a new window, by window.open() or a link target. Web URLs with a
// host are passed to the app to handle; others are logged and dropped.
GtkWidget* WindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri != nullptr ? uri : "";
  auto parts = parse_url(url);
  if (parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty()) {
    self->app_.handle_new_window_request(url);
  } else {
    kLog.debug("new window refused", {{"window", self->options_.label}, {"url", url}});
  }
  return nullptr;  // never a new webview
}

gboolean WindowImpl::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // Made first, so that each path below can answer, including the refusals.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  std::string request_text;
  std::string document_url;
  // If the message has another shape, both texts stay empty. Empty text does not parse, so the
  // call ends as malformed.
  if (jsc_value_is_object(value)) {
    GObjectPtr<JSCValue> request(jsc_value_object_get_property(value, "request"));
    GObjectPtr<JSCValue> url(jsc_value_object_get_property(value, "url"));
    if (jsc_value_is_string(request.get()) && jsc_value_is_string(url.get())) {
      GCharPtr r(jsc_value_to_string(request.get()));
      GCharPtr u(jsc_value_to_string(url.get()));
      request_text = r.get();
      document_url = u.get();
    }
  }
  // With exceptions off, bad JSON gives a discarded value instead of throwing through WebKit's C
  // code.
  nlohmann::json request = nlohmann::json::parse(request_text, nullptr, false);
  // The order matters: contains() comes before the lookup, because operator[] on a missing key
  // would insert it.
  if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
      !request["cmd"].is_string()) {
    pending->send(false, "malformed bridge call");
    return TRUE;
  }
  Call call;
  call.command = request["cmd"].get<std::string>();
  call.window_label = self->options_.label;
  // The native view supplies this URL, not the page. Without one it is empty, which no allowlist
  // pattern matches.
  const char* uri = self->webview_ != nullptr ? webkit_web_view_get_uri(self->webview_) : nullptr;
  call.url = uri != nullptr ? uri : "";
  // A true "bytes" wins over "args". The type is tested first because get<bool>() throws on other
  // types.
  if (request.contains("bytes") && request["bytes"].is_boolean() && request["bytes"].get<bool>()) {
    call.bytes_payload = true;
  } else if (request.contains("args") && request["args"].is_string()) {
    // "args" is JSON text inside a JSON string; it is passed on without being parsed here.
    call.args_json = request["args"].get<std::string>();
  } else {
    call.args_json = "{}";
  }

  // The page does not say who it is: both the webview's URI and the document's own URL must be
  // on this window's allowlist. During a navigation the URI already names the new page while
  // the old document may still run, so neither alone is enough.
  if (!url_matches_any(self->options_.bridge_allowlist, call.url) ||
      !url_matches_any(self->options_.bridge_allowlist, document_url)) {
    self->app_.refused_calls.fetch_add(1);
    kLog.debug("bridge call refused: origin", {{"window", call.window_label},
                                               {"command", call.command},
                                               {"url", call.url},
                                               {"document", document_url}});
    // Refusals are answered too, so the page's call does not stay pending.
    pending->send(false, not_allowed_text(call.command));
    return TRUE;
  }
  // Copied out beforehand, since the braces below are evaluated left to right and `call` is moved
  // before the Resolver needs the name.
  std::string command = call.command;
  // The Resolver now carries the duty to answer, at once or later and from any thread. If it is
  // dropped unanswered, the page gets an error.
  self->app_.dispatch(Invocation{std::move(call), Resolver(command, make_sink(pending))},
                      document_url);
  // TRUE tells WebKit that the message is handled, even when the reply is still to come.
  return TRUE;
}

}  // namespace shell
