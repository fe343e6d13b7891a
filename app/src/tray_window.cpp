/*
 * Shows, unminimizes and focuses one window: the main one if any configured account has a token,
 * else the settings window, which is also the choice when there is no AppContext.
 */
#include <string>
#include <vector>

#include "app/main_windows.h"
#include "app/token_presence.h"
#include "app/tray.h"

namespace app::tray {

void show_app_window(shell::Application& app) {
  std::vector<std::string> ids;
  if (auto context = app.state<AppContext>()) {
    ids = context->settings.read([](const settings::Settings& s) {
      std::vector<std::string> out;
      for (const auto& account : s.accounts) out.push_back(account.id);
      return out;
    });
  }
  // Asked after the settings lock is released; answered from the token-presence cache.
  bool paired = false;
  for (const auto& id : ids) {
    if (settings::token_present(id)) {
      paired = true;
      break;
    }
  }
  auto window = app.window(paired ? main::kMainWindow : main::kSettingsWindow);
  // The chosen window may not exist; then nothing is shown.
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace app::tray
