/*
 * Links a web page's signed-in session with the device tokens of the accounts on the same host.
 * Both directions start by reducing the caller's address to a host and matching it against the
 * configured accounts. A page first asks whether a token is needed, then hands one over, which
 * either is ignored or ends in `finish_pairing`. The other way round, a stored token buys a login
 * address that is loaded into the calling window. Account ids and engines are copied out under
 * their locks, and the slow token, status and server calls follow after release.
 */
#include "app/commands/provisioning.h"

#include <algorithm>
#include <utility>

#include "app/base/product.h"
#include "app/commands/pairing.h"
#include "app/commands/status.h"
#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"
#include "app/settings/url_host.h"
#include "app/settings/web_url.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_sync/engine.h"
#include "shell/app.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr ovra_core::log::Logger kLog("ZeltoConnect::commands");

constexpr std::string_view kNoApp = "application not available";

// Scopes recorded for a pairing when the page names none. An empty list sent by the page is kept
// as empty, because only a missing one is replaced.
const std::vector<std::string> kDefaultScopes = {"files:read", "files:write", "files:lock"};

// Captures the application and the label by value and looks the window up only when called. The
// window may have been closed while the server was being asked, and that then comes back as an
// error text instead of a dangling pointer.
Navigate window_navigator(const CommandContext& ctx) {
  return [app = ctx.app,
          label = ctx.window_label](const std::string& url) -> std::expected<void, std::string> {
    if (!app) return std::unexpected(std::string(kNoApp));
    auto window = app->window(label);
    if (!window) return std::unexpected("window " + label + " is closed");
    return window->navigate(url);
  };
}

}  // namespace

std::vector<OriginAccount> accounts_for_origin(AppContext& app, std::string_view host) {
  // Only ids leave the settings lock. The token lookup below may have to wait for the credential
  // store, which must not hold up other users of the settings.
  const std::vector<std::string> ids = app.settings.read([&](const settings::Settings& s) {
    std::vector<std::string> out;
    for (const auto& account : s.accounts) {
      if (settings::url_host(account.api_base_url) == host) out.push_back(account.id);
    }
    return out;
  });
  std::vector<OriginAccount> out;
  for (const std::string& id : ids) {
    OriginAccount entry{.account_id = id, .has_token = settings::token_present(id)};
    std::optional<ovra_sync::Engine> engine =
        app.runtimes.read([&](const auto& map) -> std::optional<ovra_sync::Engine> {
          auto it = map.find(id);
          if (it == map.end()) return std::nullopt;
          return it->second.engine;
        });
    // Without a runtime `auth` stays `kNoRuntime`, which is different from a refusal: nobody has
    // tried the token yet. The engine was copied out of the map, so its status is read without the
    // registry lock.
    if (engine) {
      entry.auth = ovra_sync::engine::status_snapshot(*engine).auth_ok ? AuthState::kAccepted
                                                                       : AuthState::kRejected;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// An account whose token is still untested counts as provisioned. With one account {token,
// kRejected} and another {token, kNoRuntime} the answer is true; with the first alone, or with an
// account that has no token, it is false, and so it is for an empty list.
bool is_provisioned(const std::vector<OriginAccount>& accounts) {
  return std::any_of(accounts.begin(), accounts.end(), [](const OriginAccount& a) {
    return a.has_token && a.auth != AuthState::kRejected;
  });
}

CommandResult sync_provisioning_request(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  auto origin = caller_origin(app, ctx.url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  const std::string host = settings::url_host(*origin);
  const bool needed = !is_provisioned(accounts_for_origin(app, host));
  kLog.info("bridge asked whether this origin needs a sync token",
            {{"host", host}, {"needed", needed}});
  Json j = Json::object();
  j["needed"] = needed;
  j["device_os"] = product::kPlatform;
  j["device_hostname"] = device_hostname();
  j["app_version"] = product::kVersion;
  return j;
}

CommandResult provision_from_session(const CommandContext& ctx, std::string token,
                                     std::string device_id,
                                     std::optional<std::vector<std::string>> scopes) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  auto origin = caller_origin(app, ctx.url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  const std::string host = settings::url_host(*origin);
  const std::vector<OriginAccount> accounts = accounts_for_origin(app, host);

  // A page may call more than once. Later calls answer success with the device id and scopes they
  // were given, but the new token is not stored and no runtime is replaced.
  if (is_provisioned(accounts)) {
    kLog.info("origin already provisioned — ignoring duplicate call", {{"host", host}});
    return PairResult{true, std::move(device_id), scopes.value_or(std::vector<std::string>{})}
        .to_json();
  }

  auto rejected = std::find_if(accounts.begin(), accounts.end(), [](const OriginAccount& a) {
    return a.has_token && a.auth == AuthState::kRejected;
  });
  const bool re_pair = rejected != accounts.end();
  bool some_token = true;
  if (re_pair) {
    // The refused account has to be the active one before pairing, since `finish_pairing` with
    // `new_account` false completes the active account. If this save fails, the call ends before
    // the token is stored.
    auto saved = app.settings.write([&](settings::Settings& s) {
      s.active_account = rejected->account_id;
      settings::load_active_account(s);
      return s.save();
    });
    if (!saved) return std::unexpected(saved.error().full_message());
  } else {
    // All accounts are looked at here, not just those of this host: one token anywhere means the
    // active account may be in use and must not be overwritten.
    const auto ids = app.settings.read([](const settings::Settings& s) {
      std::vector<std::string> out;
      for (const auto& account : s.accounts) out.push_back(account.id);
      return out;
    });
    some_token = std::any_of(ids.begin(), ids.end(),
                             [](const std::string& id) { return settings::token_present(id); });
  }
  kLog.info("adopting a sync token minted from the web session",
            {{"host", host}, {"re_pair", re_pair}});

  // `new_account` by case: a refused token on this host gives false, no token on any account gives
  // false and fills the active one, and a token held only for another host gives true.
  auto result = finish_pairing(ctx.app.get(), ctx.state,
                               PairingInput{.api_base_url = *origin,
                                            .token = std::move(token),
                                            .device_id = std::move(device_id),
                                            .scopes = scopes.value_or(kDefaultScopes),
                                            .label = std::nullopt,
                                            .new_account = some_token && !re_pair});
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_json();
}

CommandResult heal_web_session(const CommandContext& ctx, HealClock::time_point now,
                               const Navigate& navigate) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  // Other windows get a plain false before their origin is even looked at, and they use up no
  // cooldown.
  if (ctx.window_label != "main") return false;
  auto origin = caller_origin(app, ctx.url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  const std::string host = settings::url_host(*origin);

  // The cooldown belongs to the window; it is armed before anything is asked, so every attempt,
  // successful or not, starts a new period.
  if (!app.try_begin_heal(ctx.window_label, now)) {
    kLog.info("web-session heal suppressed (cooldown)", {{"host", host}});
    return false;
  }

  const auto accounts = app.settings.read([&](const settings::Settings& s) {
    std::vector<std::pair<std::string, std::string>> out;  // (id, api_base_url)
    for (const auto& account : s.accounts) {
      if (settings::url_host(account.api_base_url) == host) {
        out.emplace_back(account.id, account.api_base_url);
      }
    }
    return out;
  });
  // The first account with a readable token wins, in settings order. A failed read is passed over
  // just like a missing token, so one bad entry does not stop the search.
  std::optional<std::pair<std::string, std::string>> found;  // (api_base_url, token)
  for (const auto& [id, base] : accounts) {
    auto token = settings::read_token(id);
    if (token && *token) {
      found.emplace(base, std::move(**token));
      break;
    }
  }
  if (!found) {
    kLog.info("no provisioned account for this origin — not healing", {{"host", host}});
    return false;
  }

  auto client = ovra_api::ApiClient::create(found->first, found->second);
  if (!client) return std::unexpected(client.error().message());
  auto login = ovra_api::client::web_login(*client, std::nullopt);
  if (!login) {
    // Both kinds of login failure answer false instead of an error; only the log tells a refused
    // token from, say, an unreachable server.
    if (login.error().is(ovra_api::ApiError::Kind::kUnauthorized)) {
      kLog.warn("device token rejected during heal — sign-in required", {{"host", host}});
    } else {
      kLog.warn("web-session heal failed: " + login.error().message(), {{"host", host}});
    }
    return false;
  }

  auto target = parse_web_url(login->login_url);
  if (!target) return std::unexpected(std::move(target.error()));
  // The web-app window must not be steered off the web (local files, the settings window's own
  // origin), whatever the reply says.
  if (target->scheme != "http" && target->scheme != "https") {
    return std::unexpected(std::string("login url is not a web address"));
  }
  // Loads the address rebuilt from the parsed parts, so what is loaded is what the scheme check
  // above looked at.
  if (auto went = navigate(target->to_string()); !went) {
    return std::unexpected(std::move(went.error()));
  }
  kLog.info("web session healed from the device token", {{"host", host}});
  return true;
}

CommandResult web_session_heal(const CommandContext& ctx) {
  return heal_web_session(ctx, HealClock::now(), window_navigator(ctx));
}

}  // namespace app::commands
