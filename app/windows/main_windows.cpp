/*
 * Works out the addresses of the "login" and "main" web windows and the pages that get the command
 * bridge, then opens or reuses those windows. For "main", a pool task copies the active account
 * out of the settings, reads its token, asks the server for a one-time address and keeps the plain
 * address when a step of that fails. Only then does it touch the window and close "login". Windows
 * are looked up by label on each call, so no window handle is kept here between calls.
 */
#include "app/windows/main_windows.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/base/domains.h"
#include "app/base/worker_pool.h"
#include "app/permissions/acl.h"
#include "app/permissions/trusted_origins.h"
#include "app/settings/web_url.h"
#include "app/windows/bridge_script.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"

namespace app::main {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect");

// The data store of "login": "ovralogin", six zero bytes and a one.
const std::vector<std::uint8_t> kLoginDataStore = {'o', 'v', 'r', 'a', 'l', 'o', 'g', 'i',
                                                   'n', 0,   0,   0,   0,   0,   0,   1};

// A fixed ASCII set: it does not depend on the locale and, unlike std::isspace, is defined for
// negative char values.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's buffer and must not outlive it. Input of blanks alone
// gives an empty view, which sign_in_url_from treats like an unset override.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The host of an origin pattern ("http://127.0.0.1:*" gives "127.0.0.1").
std::string_view pattern_host(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = pattern.substr(sep + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

}  // namespace

std::vector<std::string> web_bridge_allowlist(AppContext* app) {
  std::vector<std::string> out = {"ovra://localhost"};
  const std::vector<std::string> loopback =
      app != nullptr ? commands::trusted_loopback_origins(*app) : std::vector<std::string>{};
  for (const auto& cap : acl::capabilities()) {
    if (cap.identifier != acl::kWebWindowsCapability) continue;
    for (const auto& pattern : cap.remote_urls) {
      if (!commands::is_loopback_host(pattern_host(pattern))) {
        out.push_back(pattern);
        continue;
      }
      // A loopback pattern stands for the loopback servers configured explicitly, at their port.
      for (const auto& origin : loopback) {
        // One origin can match several patterns, hence the search of the list before adding it.
        if (acl::url_pattern_matches(pattern, origin) &&
            std::find(out.begin(), out.end(), origin) == out.end()) {
          out.push_back(origin);
        }
      }
    }
  }
  return out;
}

std::expected<std::string, std::string> sign_in_url_from(std::optional<std::string_view> override) {
  std::string_view trimmed = override ? trim(*override) : std::string_view();
  if (trimmed.empty()) return "https://" + std::string(domains::kProduction) + "/signin";
  auto url = parse_web_url(trimmed);
  if (!url) return std::unexpected(url.error());
  if (url->path.empty() || url->path == "/") url->path = "/signin";
  return url->to_string();
}

std::expected<std::string, std::string> sign_in_url() {
  const char* value = std::getenv("OVRA_WEB_URL");
  // A string_view must not be built from a null pointer, so an unset variable is passed on as
  // nullopt.
  if (value == nullptr) return sign_in_url_from(std::nullopt);
  return sign_in_url_from(std::string_view(value));
}

std::string plain_web_app_url(const settings::Settings& s) {
  if (s.web_domain && !s.web_domain->empty()) {
    std::string_view domain = *s.web_domain;
    if (domain.starts_with("http://") || domain.starts_with("https://")) {
      while (domain.ends_with('/')) domain.remove_suffix(1);
      return std::string(domain) + "/";
    }
    return "https://" + std::string(domain) + "/";
  }
  auto api = parse_web_url(s.api_base_url);
  // An unparseable address is handed back unchanged; open_main_window parses the result again and
  // then opens nothing.
  if (!api) return s.api_base_url;
  WebUrl origin = *api;
  if (origin.host.empty()) origin.host = "127.0.0.1";
  return origin.origin() + "/";
}

std::expected<void, std::string> open_login_window(shell::Application& app,
                                                   bool clear_browsing_data) {
  if (!app.state<AppContext>()) return std::unexpected(std::string("app context missing"));
  auto url = sign_in_url();
  if (!url) return std::unexpected(url.error());
  auto window = app.window(kLoginWindow);
  if (!window) {
    shell::WindowOptions options;
    options.label = std::string(kLoginWindow);
    // With clearing asked for, the page loads once the data are gone: a load already under way
    // while they are cleared can stall for good and leave the window blank.
    options.url = clear_browsing_data ? std::string() : *url;
    options.title = "Bei Zelto Connect anmelden";
    options.width = 520;
    options.height = 720;
    options.min_width = 420;
    options.min_height = 560;
    options.resizable = true;
    options.center = true;
    options.data_store_id = kLoginDataStore;
    // The raw pointer is needed only during this call, since the list returned holds strings of
    // its own.
    options.bridge_allowlist = web_bridge_allowlist(app.state<AppContext>().get());
    // Built from the list just set, so the script runs on exactly the pages that may use the
    // bridge. Keep this after the assignment above, or the script gets an empty list.
    options.init_scripts = bridge::web_window_init_scripts(options.bridge_allowlist);
    auto created = app.create_window(std::move(options));
    if (!created) return std::unexpected(created.error());
    // Clearing drops an earlier session of the shared login data store before the user signs in.
    if (clear_browsing_data) {
      (void)(*created)->clear_browsing_data();
      if (auto navigated = (*created)->navigate(*url); !navigated) {
        return std::unexpected(navigated.error());
      }
    }
    return {};
  }
  // The result of clearing is dropped, so the page loads even if clearing fails. A failed
  // navigation is returned before the window is shown or focused.
  if (clear_browsing_data) (void)window->clear_browsing_data();
  if (auto navigated = window->navigate(*url); !navigated) {
    return std::unexpected(navigated.error());
  }
  (void)window->show();
  (void)window->set_focus();
  return {};
}

void show_main_window(shell::Application& app) {
  auto context = app.state<AppContext>();
  if (!context) return;
  // The task can outlive this call, so it holds its own references to the application and its
  // state. It runs on the pool because the web login may wait on the network for seconds.
  auto handle = app.shared_from_this();
  shared_pool().submit([handle, context] { open_main_window(*handle, context); });
}

std::string main_window_url(const std::shared_ptr<AppContext>& context,
                            std::chrono::milliseconds web_login_limit) {
  struct Active {
    std::optional<settings::AccountSettings> account;
    std::string plain_url;
  };
  // The callback only copies what is needed, so the token read and the request happen after the
  // settings read has ended. An active id that matches no account leaves `account` empty, which
  // leads to the plain address.
  Active active = context->settings.read([](const settings::Settings& s) {
    Active a;
    if (s.active_account) {
      for (const auto& account : s.accounts) {
        if (account.id == *s.active_account) {
          a.account = account.clone();
          break;
        }
      }
    }
    a.plain_url = plain_web_app_url(s);
    return a;
  });

  std::string final_url = active.plain_url;
  if (active.account) {
    TokenRead token = read_account_token(active.account->id);
    // A missing or unreadable token is no error here: the plain address stays and nothing is
    // logged.
    if (token.state == TokenRead::State::kPresent && token.token) {
      // The limit bounds the whole request: connection, request and reply.
      ovra_api::HttpLimits limits{.total = web_login_limit, .connect = web_login_limit};
      auto client = ovra_api::ApiClient::create(active.account->api_base_url, *token.token, limits);
      if (client) {
        // A failure counts as a timeout by either sign, the elapsed time or the message text. With
        // a limit of 5000 ms, an error after 5003 ms is logged as a timeout whatever it says,
        // while a refusal after 20 ms is logged with its own message. The address is the plain one
        // in both cases.
        auto started = std::chrono::steady_clock::now();
        auto login = ovra_api::client::web_login(*client, std::nullopt);
        if (login) {
          final_url = login->login_url;
        } else if (std::chrono::steady_clock::now() - started >= web_login_limit ||
                   login.error().message().find("timed out") != std::string::npos) {
          kLog.warn("web-login handoff timed out, entering with the plain URL");
        } else {
          kLog.warn("web-login handoff failed, entering with the plain URL: " +
                    login.error().message());
        }
      }
    }
  }
  return final_url;
}

void open_main_window(shell::Application& app, const std::shared_ptr<AppContext>& context,
                      std::chrono::milliseconds web_login_limit) {
  std::string final_url = main_window_url(context, web_login_limit);
  // Checked before any window is touched, so a bad address leaves an open "main" on its page and
  // "login" open.
  if (!parse_web_url(final_url)) {
    kLog.warn("web app URL did not parse — not opening the window");
    return;
  }
  if (auto window = app.window(kMainWindow)) {
    (void)window->navigate(final_url);
    (void)window->show();
    (void)window->set_focus();
  } else {
    shell::WindowOptions options;
    options.label = std::string(kMainWindow);
    options.url = final_url;
    options.title = "Zelto Connect";
    options.width = 1200;
    options.height = 820;
    options.min_width = 900;
    options.min_height = 600;
    options.center = true;
    // Worked out only on creation; the reuse branch above sets neither the list nor the scripts
    // again.
    options.bridge_allowlist = web_bridge_allowlist(app.state<AppContext>().get());
    options.init_scripts = bridge::web_window_init_scripts(options.bridge_allowlist);
    if (auto created = app.create_window(std::move(options)); !created) {
      kLog.warn("failed to open main web window: " + created.error());
    }
  }
  if (auto login = app.window(kLoginWindow)) (void)login->close();
}

void show_main_window_at(shell::Application& app, std::optional<std::string> url) {
  if (url) {
    auto parsed = parse_web_url(*url);
    // An address that does not parse or has another scheme, such as "ftp", is dropped without an
    // error, and an existing window is shown on its current page.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) url.reset();
  }
  auto window = app.window(kMainWindow);
  if (!window) {
    show_main_window(app);
    window = app.window(kMainWindow);
    if (window && url) (void)window->navigate(*url);
    return;
  }
  if (url) (void)window->navigate(*url);
  (void)window->show();
  (void)window->set_focus();
}

void hide_on_close(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::kCloseRequested) return;
  // "login" is not named here, so its close request goes through.
  if (window.label() != kMainWindow && window.label() != kSettingsWindow) return;
  (void)window.hide();
  // Without this flag the close would go ahead and end the window that was just hidden.
  event.prevent_close = true;
}

}  // namespace app::main
