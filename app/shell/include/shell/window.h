// Windows by label: a GTK window holding one WebKit webview.
//
// Every webview has its own user content manager, so the native side always knows which window a
// call came from. Pages reach the command bridge (see ipc.h) only in the top frame and only while
// both the webview's URI and the page's document URL match the window's `bridge_allowlist`. A
// page's request for a new window never opens one: an http(s) URL goes to the user's browser (or
// the application's new-window hook), anything else is refused.
//
// URL patterns (the bridge allowlist and init-script allowlists) are origin patterns:
//   "ovra://localhost"        the local origin (any path)
//   "https://example.com"     that host on the scheme's default port only
//   "https://*.example.com"   any subdomain, not the bare domain
//   "http://localhost:*"      any port; "http://localhost:8080" one port
// Paths, queries and fragments never matter.
//
// Thread safety: a `Window` may be used from any thread. Requests made off the main thread are
// carried to it and wait for their result; on the main thread they run directly. Never call them
// while holding a lock that code on the main thread may take. After the window is destroyed every
// request fails with "window <label> is closed".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class Application;

// A script run at document start of every load, in the top frame only, on pages whose URL
// matches `allowlist` (empty: every page). The match is exact, port included: a script with an
// allowlist runs inside a block that tests the page's location first.
struct InitScript {
  std::string source;
  std::vector<std::string> allowlist;
};

struct WindowOptions {
  std::string label;  // unique among open windows
  // An absolute http(s) or "ovra://localhost/..." URL, or a path of the local origin
  // ("index.html"). Empty: a blank page.
  std::string url;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool center = false;
  bool visible = true;  // false: created hidden
  bool focus = true;    // take the focus when shown at creation
  // A separate store of cookies and site data for this window; windows with the same id share
  // one. Without it the window uses the application's common store.
  std::optional<std::vector<std::uint8_t>> data_store_id;
  std::vector<InitScript> init_scripts;
  // Pages that may use the command bridge (see the patterns above). Empty: no bridge.
  std::vector<std::string> bridge_allowlist;
};

enum class WindowEventKind {
  kCloseRequested,  // the user or `close()` asked to close; set `prevent_close` to keep it
  kDestroyed,       // the window is gone
};

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  // A close request: the window-event handler sees kCloseRequested and may prevent it.
  virtual std::expected<void, std::string> close() = 0;
  // Destroys the window without asking the handler.
  virtual std::expected<void, std::string> destroy() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;

  // Loads `url` (same forms as WindowOptions::url).
  virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
  // The webview's current URI; safe from any thread without waiting on the main thread.
  virtual std::string url() const = 0;

  // Clears cookies and all stored site data of this window's data store and waits until done.
  virtual std::expected<void, std::string> clear_browsing_data() = 0;

  // Sends an event to this window's page (when its URL is on the bridge allowlist). Does not
  // wait for delivery.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const nlohmann::json& payload) = 0;

  // Writes a PNG picture of the visible page content.
  virtual std::expected<void, std::string> save_snapshot(const std::filesystem::path& png) = 0;
};

// Whether `url` matches the origin pattern (see above).
bool url_matches(std::string_view pattern, std::string_view url);
// Whether `url` matches one of `patterns`.
bool url_matches_any(const std::vector<std::string>& patterns, std::string_view url);

}  // namespace shell
