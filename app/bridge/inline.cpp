// The bridge commands that run inline on the main thread: environment, remembered domain, badge
// and navigation of "main".
#include <algorithm>
#include <optional>
#include <utility>

#include "app/base/product.h"
#include "app/bridge/bridge.h"
#include "app/bridge/url.h"
#include "app/commands/status.h"
#include "app/permissions/trusted_origins.h"
#include "app/settings/url_host.h"
#include "app/settings/web_url.h"
#include "app/windows/main_windows.h"
#include "shell/app.h"

namespace app::bridge {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<shell::Window> main_window(const CommandContext& ctx) {
  return ctx.app ? ctx.app->window(main::kMainWindow) : nullptr;
}

// The service's domains (the trusted list of the provisioning check). Its local entries are
// left out: a local host counts only as the configured service's own.
bool trusted_host(std::string_view host) {
  auto entry = commands::trusted_origin_entry(host);
  return entry && *entry != "localhost" && *entry != "127.0.0.1";
}

// Lower case, without trailing dots, for comparing with a configured server's host.
std::string normalized_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes the settings after `change`, with the top level copied into the active account, all
// under the settings lock. The change stays in memory when saving fails.
template <class Change>
CommandResult change_and_save(const CommandContext& ctx, Change&& change) {
  if (!ctx.state) return std::unexpected(std::string(commands::kNoAppState));
  std::optional<std::string> failed = ctx.state->settings.write([&](settings::Settings& s) {
    change(s);
    settings::store_active_account(s);
    auto saved = s.save();
    return saved ? std::nullopt : std::optional(saved.error().full_message());
  });
  if (failed) return std::unexpected(std::move(*failed));
  return nullptr;
}

}  // namespace

CommandResult bridge_get_env(const CommandContext&) {
  Json env = Json::object();
  env["is_dev"] = false;
  env["platform"] = product::kPlatform;
  env["version"] = product::kVersion;
  return env;
}

bool domain_allowed(const settings::Settings& s, const std::vector<std::string>& trusted_loopback,
                    std::string_view domain) {
  if (domain.empty()) return true;
  settings::Settings probe;
  probe.web_domain = std::string(domain);
  auto url = parse_web_url(main::plain_web_app_url(probe));
  if (!url || url->host.empty()) return false;
  // The service's own domains serve the web app over https on the default port only, as the
  // permission list admits them.
  if (trusted_host(normalized_host(url->host))) {
    return url->scheme == "https" && !url->port && url->userinfo.empty();
  }
  const std::string origin = url->origin();
  auto same_origin = [&](const std::string& server) {
    auto service = parse_web_url(server);
    if (!service || service->origin() != origin || !url->userinfo.empty()) return false;
    return !commands::is_loopback_host(service->host) ||
           std::find(trusted_loopback.begin(), trusted_loopback.end(), origin) !=
               trusted_loopback.end();
  };
  if (same_origin(s.api_base_url)) return true;
  return std::any_of(s.accounts.begin(), s.accounts.end(), [&](const settings::AccountSettings& a) {
    return same_origin(a.api_base_url);
  });
}

CommandResult bridge_save_domain(const CommandContext& ctx, std::string domain) {
  if (!ctx.state) return std::unexpected(std::string(commands::kNoAppState));
  // Token presence is read before the settings lock is taken.
  const std::vector<std::string> trusted_loopback = commands::trusted_loopback_origins(*ctx.state);
  // The check and the change under one lock: the service's address cannot change in between.
  bool refused = false;
  std::optional<std::string> failed = ctx.state->settings.write([&](settings::Settings& s) {
    if (!domain_allowed(s, trusted_loopback, domain)) {
      refused = true;
      return std::optional<std::string>();
    }
    s.web_domain = domain;
    settings::store_active_account(s);
    auto saved = s.save();
    return saved ? std::nullopt : std::optional(saved.error().full_message());
  });
  if (refused) return std::unexpected(std::string(kUntrustedDomain));
  if (failed) return std::unexpected(std::move(*failed));
  return nullptr;
}

CommandResult bridge_clear_domain(const CommandContext& ctx) {
  return change_and_save(ctx, [](settings::Settings& s) { s.web_domain.reset(); });
}

CommandResult bridge_get_domain(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(commands::kNoAppState));
  auto domain = ctx.state->settings.read([](const settings::Settings& s) { return s.web_domain; });
  if (!domain) return nullptr;
  return Json(*domain);
}

CommandResult bridge_set_badge(const CommandContext& ctx, int64_t) {
  // The toolkit has no window badges here: the request is accepted and changes nothing.
  (void)main_window(ctx);
  return nullptr;
}

CommandResult bridge_navigate_to(const CommandContext& ctx, std::string url) {
  auto window = main_window(ctx);
  if (!window) return nullptr;
  auto scheme = url_scheme(url);
  if (!scheme) return std::unexpected(std::string(kRelativeUrl));
  if (!is_web_scheme(*scheme))
    return std::unexpected("refusing to navigate to '" + *scheme + "' URL");
  auto parsed = parse_web_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!is_web_scheme(parsed->scheme)) {
    return std::unexpected("refusing to navigate to '" + parsed->scheme + "' URL");
  }
  if (auto navigated = window->navigate(parsed->to_string()); !navigated) {
    return std::unexpected(navigated.error());
  }
  return nullptr;
}

}  // namespace app::bridge
