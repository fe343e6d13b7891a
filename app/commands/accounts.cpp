/*
 * Keeps two places in step: the settings, which hold the account list, the active id and the
 * paused flags, and the application state, which holds the running accounts and the active
 * handles. A settings change is edited and saved inside one settings write, which hands back a
 * value for the later steps. Handles are pointed at another account only after that write has
 * succeeded, so a failed save ends the command first. Switching and removal share the runtime
 * lookup; pausing and resuming share one body that differs only in a flag.
 */
#include "app/commands/accounts.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/base/paths.h"
#include "app/base/utf8.h"
#include "app/commands/settings.h"
#include "app/commands/status.h"
#include "app/commands/tray_refresh.h"
#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"
#include "app/windows/main_windows.h"
#include "ovra_core/log.h"
#include "shell/app.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr ovra_core::log::Logger kLog("ZeltoConnect::commands");

// Returns a copy of the registry entry, so callers use the engine and the other handles after the
// read has ended. An empty result means the account is not running; it may still be configured.
std::optional<AccountRuntime> find_runtime(AppContext& app, std::string_view id) {
  return app.runtimes.read([&](const auto& map) -> std::optional<AccountRuntime> {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

// Clears every active handle; the active account has no runtime (or none is left).
void clear_active(AppContext& app) {
  app.active_engine.set(std::nullopt);
  app.active_store.set(std::nullopt);
  app.active_client.set(std::nullopt);
}

// Stops at the first account with a token; an empty list gives false. Each check may wait for the
// credential store, so pass a copied list and call this outside the settings lock.
bool any_token(const std::vector<settings::AccountSettings>& accounts) {
  for (const auto& account : accounts) {
    if (settings::token_present(account.id)) return true;
  }
  return false;
}

}  // namespace

CommandResult list_accounts(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  // Settings and running ids are copied one after the other, so neither lock is held inside the
  // other. The two snapshots may differ by a moment: a runtime that starts after the second copy
  // is still listed as not running.
  const settings::Settings s = app.settings.copy();
  const std::unordered_set<std::string> running = app.runtimes.read([](const auto& map) {
    std::unordered_set<std::string> ids;
    for (const auto& [id, runtime] : map) ids.insert(id);
    return ids;
  });
  Json list = Json::array();
  for (const auto& account : s.accounts) {
    Json j = Json::object();
    j["id"] = account.id;
    j["label"] = account.label;
    j["api_base_url"] = account.api_base_url;
    // A native path may hold bytes that are not valid UTF-8, which the JSON library by default
    // refuses to serialize, hence the conversion.
    j["sync_root"] = utf8::lossy(account.sync_root.native());
    j["active"] = s.active_account && *s.active_account == account.id;
    // Outside every lock: a token read may wait for the credential store.
    j["paired"] = settings::token_present(account.id);
    j["running"] = running.contains(account.id);
    j["paused"] = account.paused;
    list.push_back(std::move(j));
  }
  return list;
}

std::expected<void, std::string> switch_active_account(AppContext& app, std::string_view id) {
  using Switched = std::expected<std::filesystem::path, std::string>;
  // Lookup, change and save form one write, so no other settings writer gets in between. An
  // unknown id returns before anything is modified. The sync root travels out as the result, which
  // lets the marker be written after the lock is released.
  Switched switched = app.settings.write([&](settings::Settings& s) -> Switched {
    auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                           [&](const auto& a) { return a.id == id; });
    if (it == s.accounts.end()) return std::unexpected(std::string(kUnknownAccount));
    s.active_account = std::string(id);
    // Must follow the assignment of the active id and precede the save: it brings the chosen
    // account's values to the top level, where the returned sync root and the base URL read
    // further down are taken from.
    settings::load_active_account(s);
    if (auto saved = s.save(); !saved) return std::unexpected(saved.error().full_message());
    return s.sync_root;
  });
  if (!switched) return std::unexpected(std::move(switched.error()));

  if (std::optional<AccountRuntime> runtime = find_runtime(app, id)) {
    main::set_active_runtime(app, *runtime);
  } else {
    // Without a runtime the old engine and store must go, or commands would keep addressing the
    // previously active account.
    app.active_engine.set(std::nullopt);
    app.active_store.set(std::nullopt);
    const std::string base = app.settings.read([](const auto& s) { return s.api_base_url; });
    auto client = ovra_api::ApiClient::create(base);
    // When no client can be created the handle is emptied, so the previous account's client never
    // stays behind; the switch itself still succeeds.
    app.active_client.set(client ? std::optional(std::move(*client)) : std::nullopt);
  }
  write_sync_root_marker(*switched);
  return {};
}

CommandResult switch_account(const CommandContext& ctx, std::string id) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  if (auto done = switch_active_account(*ctx.state, id); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return nullptr;
}

std::expected<void, std::string> set_account_paused(AppContext& app, std::string_view id,
                                                    bool paused) {
  // The engine is told before the flag is saved, so a failed save leaves the engine already paused
  // or resumed. An account that is not running only has its flag stored.
  if (std::optional<AccountRuntime> runtime = find_runtime(app, id)) {
    if (paused) {
      ovra_sync::engine::pause(runtime->engine);
    } else {
      ovra_sync::engine::resume(runtime->engine);
    }
  }
  return app.settings.write([&](settings::Settings& s) -> std::expected<void, std::string> {
    auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                           [&](const auto& a) { return a.id == id; });
    if (it == s.accounts.end()) return std::unexpected(std::string(kUnknownAccount));
    it->paused = paused;
    if (auto saved = s.save(); !saved) return std::unexpected(saved.error().full_message());
    return {};
  });
}

namespace {

CommandResult pause_or_resume(const CommandContext& ctx, std::string_view id, bool paused) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  if (auto done = set_account_paused(*ctx.state, id, paused); !done) {
    return std::unexpected(std::move(done.error()));
  }
  tray::refresh();
  return nullptr;
}

}  // namespace

CommandResult pause_account(const CommandContext& ctx, std::string id) {
  return pause_or_resume(ctx, id, true);
}

CommandResult resume_account(const CommandContext& ctx, std::string id) {
  return pause_or_resume(ctx, id, false);
}

CommandResult remove_account(const CommandContext& ctx, std::string id) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;

  // Takes the runtime out of the registry (and out of the active handles when it was active),
  // stops it and waits for its store to close before the database files go.
  main::teardown_account(app, id);
  settings::delete_token(id);

  // Carries what the window and handle steps need out of the settings write, so they run without
  // its lock. An empty active id after a change means no account is left.
  struct After {
    bool active_changed = false;
    std::optional<std::string> active;
    std::vector<settings::AccountSettings> remaining;
  };
  using Saved = std::expected<After, std::string>;
  Saved saved = app.settings.write([&](settings::Settings& s) -> Saved {
    After after;
    // An id that matches no account erases nothing; the settings are still saved and the command
    // goes on.
    std::erase_if(s.accounts, [&](const auto& a) { return a.id == id; });
    if (s.active_account && *s.active_account == id) {
      // Relies on the erase above, otherwise the front entry could be the removed account. With
      // accounts a, b, c and a active, removing a makes b active; removing b instead leaves a
      // active and the change flag false.
      s.active_account = s.accounts.empty() ? std::nullopt : std::optional(s.accounts.front().id);
      after.active_changed = true;
    }
    settings::load_active_account(s);
    if (auto written = s.save(); !written) return std::unexpected(written.error().full_message());
    after.active = s.active_account;
    after.remaining = s.accounts;
    return after;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));

  // Removing an account that was not active leaves the active handles as they are.
  if (saved->active_changed) {
    std::optional<AccountRuntime> next =
        saved->active ? find_runtime(app, *saved->active) : std::nullopt;
    if (next) {
      main::set_active_runtime(app, *next);
    } else {
      // The removed account's client would keep its token in use.
      clear_active(app);
    }
  }

  // Works on the copied list because the settings write has already ended.
  const bool paired = any_token(saved->remaining);
  if (ctx.app) {
    if (auto main_window = ctx.app->window(main::kMainWindow)) {
      (void)main_window->clear_browsing_data();
      if (paired) {
        main::show_main_window(*ctx.app);
      } else {
        (void)main_window->close();
        // A failure here is only logged: the account is already gone from the saved settings, so
        // the command still answers with success.
        if (auto opened = main::open_login_window(*ctx.app, true); !opened) {
          kLog.warn("could not open sign-in window after removal: " + opened.error());
        }
      }
    }
  }
  return nullptr;
}

CommandResult logout(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  // The id is copied out first, so the token deletion and the runtime stop below run without the
  // settings lock.
  const std::string id = app.settings.read([](const settings::Settings& s) {
    return s.active_account.value_or(std::string(settings::kPrimaryAccountId));
  });
  settings::delete_token(id);
  main::teardown_account(app, id);
  app.active_engine.set(std::nullopt);
  app.active_client.set(std::nullopt);
  return nullptr;
}

CommandResult add_account_login(const CommandContext& ctx) {
  if (!ctx.app) return std::unexpected(std::string(kNoApplication));
  if (auto opened = main::open_login_window(*ctx.app, true); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return true;
}

CommandResult open_web_app(const CommandContext& ctx) {
  if (ctx.app) main::show_main_window(*ctx.app);
  return nullptr;
}

}  // namespace app::commands
