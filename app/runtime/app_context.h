// The application's one shared mutable state.
//
// `BasicAppContext` holds the settings in force, the running account runtimes, the handles of the
// active account and the web-session heal bookkeeping. Each field sits behind its own mutex in a
// `Guarded`; there is no lock over the whole state. The pattern everywhere: lock, copy the handle
// or the needed part out (or write a new value in), unlock, then work with the copy. The settings
// lock is the one held across file work: its writers hold it across `Settings::save`, and the
// token listings hold it across the token reads. Never hold two of these locks at once, and never
// across a server call or a wait on the main thread.
//
// The store, API client, engine and account-runtime types come from the components that define
// them; the application names the instance once:
//
//   struct Handles {
//     using Store = ovra_state::Store;  using ApiClient = ovra_api::ApiClient;
//     using Engine = ovra_sync::Engine; using AccountRuntime = app::AccountRuntime;
//   };
//   using AppContext = app::BasicAppContext<Handles>;
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/settings/settings.h"
#include "ovra_core/guarded.h"

namespace app {

// Each field of the state sits behind its own plain mutex.
template <class T>
using Guarded = ovra_core::Guarded<T, std::mutex>;

using HealClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kHealCooldown{30};

template <class Handles>
struct BasicAppContext {
  using Store = typename Handles::Store;
  using ApiClient = typename Handles::ApiClient;
  using Engine = typename Handles::Engine;
  using AccountRuntime = typename Handles::AccountRuntime;

  explicit BasicAppContext(settings::Settings loaded, std::optional<std::string> start_api_url =
                                                          settings::api_url_from_environment())
      : api_url_at_start(std::move(start_api_url)), settings(std::move(loaded)) {}
  BasicAppContext(const BasicAppContext&) = delete;
  BasicAppContext& operator=(const BasicAppContext&) = delete;

  static std::shared_ptr<BasicAppContext> create(
      settings::Settings loaded,
      std::optional<std::string> start_api_url = settings::api_url_from_environment()) {
    return std::make_shared<BasicAppContext>(std::move(loaded), std::move(start_api_url));
  }

  // The service address OVRA_API_URL named when the state was built at start-up. A server on a
  // loopback address, which any local user can open, is trusted only when named here or by an
  // account paired with it (commands::loopback_origin_trusted).
  const std::optional<std::string> api_url_at_start;

  Guarded<std::optional<Store>> active_store;
  Guarded<settings::Settings> settings;
  Guarded<std::optional<ApiClient>> active_client;
  Guarded<std::optional<Engine>> active_engine;
  Guarded<std::unordered_map<std::string, AccountRuntime>> runtimes;
  Guarded<std::unordered_map<std::string, HealClock::time_point>> heal_cooldowns;

  // Lets a web-session heal for `key` (the calling window's label) through, and records `now`,
  // unless the last one let through for that key is less than 30 seconds old.
  bool try_begin_heal(std::string_view key, HealClock::time_point now) {
    return heal_cooldowns.write([&](auto& map) {
      auto it = map.find(std::string(key));
      if (it != map.end() && now - it->second < kHealCooldown) return false;
      map.insert_or_assign(std::string(key), now);
      return true;
    });
  }
};

}  // namespace app

namespace app::settings {

// The paired accounts of the application's settings, read under the settings lock (held across
// one token read per account, so the caller must not hold it); none when `context` is null (no
// application state registered).
template <class Context>
std::optional<PairedAccounts> accounts_with_token(Context* context) {
  if (context == nullptr) return std::nullopt;
  return context->settings.read([](const settings::Settings& s) { return paired_accounts(s); });
}

}  // namespace app::settings
