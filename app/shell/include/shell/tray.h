// A tray icon with a menu, over Ayatana AppIndicator (StatusNotifierItem); without a
// StatusNotifier watcher on the session bus AppIndicator falls back to an XEmbed status icon.
//
// Deviations from a classic tray icon, imposed by AppIndicator:
//   - no tooltip: `set_tooltip` stores the text as the indicator's title (some panels show it);
//   - no clicks on the icon itself: every click opens the menu, so there is no left-click handler.
// Icons are PNG bytes; they are validated, written as files into a private folder under
// $XDG_RUNTIME_DIR (AppIndicator takes icons by file name) and removed with the tray.
//
// Thread safety: a `Tray` may be used from any thread; off the main thread the calls are carried
// to it and wait. The menu handler runs on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct MenuItem {
  enum class Kind { kNormal, kCheck, kSeparator };
  Kind kind = Kind::kNormal;
  std::string id;  // what the menu handler receives; empty for separators
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
};
using Menu = std::vector<MenuItem>;

struct TrayOptions {
  std::string id;  // looked up with Application::tray
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  Menu menu;
  std::function<void(std::string_view item_id)> on_menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Fails (and keeps the old picture) when the bytes are no PNG image.
  virtual std::expected<void, std::string> set_icon(const std::vector<std::uint8_t>& png) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
  virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
  // Whether something shows the icon now: a StatusNotifier watcher on the session bus or an
  // XEmbed tray on the display. Without either the icon is nowhere to be seen.
  virtual bool host_present() const = 0;
};

}  // namespace shell
