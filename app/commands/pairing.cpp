/*
 * Pairs this device with a server and brings the resulting account into operation. pair_device
 * exchanges the user's code for a token and passes everything to finish_pairing, which chooses or
 * creates the account, saves the settings, stores the token, subscribes to the folders and opens
 * the runtime. The order matters: the account id from the first step keys the token, and the
 * runtime becomes active only after it has opened. The process-wide pairing options sit behind a
 * mutex and are copied out for each pairing.
 */
#include "app/commands/pairing.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/base/paths.h"
#include "app/base/product.h"
#include "app/base/utf8.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/status.h"
#include "app/settings/token_store.h"
#include "app/windows/main_windows.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "shell/app.h"
#include "shell/events.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr ovra_core::log::Logger kLog("ZeltoConnect::commands");

std::mutex& options_mutex() {
  static std::mutex mu;
  return mu;
}

// Callers must hold options_mutex() for as long as they use the returned reference.
PairingOptions& options_slot() {
  static PairingOptions options;
  return options;
}

// Returning a copy lets finish_pairing adjust the options for one pairing and open the runtime
// without holding the lock.
PairingOptions current_options() {
  std::lock_guard lock(options_mutex());
  return options_slot();
}

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// A new account's record for a pairing against `api_base_url`.
settings::AccountSettings new_account(std::string id, const PairingInput& input) {
  const std::string host = settings::url_host(input.api_base_url);
  settings::AccountSettings a;
  a.id = std::move(id);
  // A label of nothing but white space counts as no label, so the account is named after the
  // server's host.
  a.label = input.label && !is_blank(*input.label) ? *input.label : host;
  a.api_base_url = input.api_base_url;
  a.sync_root = paths::default_sync_folder() / host;
  a.poll_interval_secs = settings::kDefaultPollIntervalSecs;
  a.mappings = {settings::SyncMapping::default_for(a.sync_root)};
  return a;
}

// Points an existing account at `api_base_url`; a label still equal to the old server's host (the
// one it got by default) or blank follows the new host, a label the user chose stays.
void repoint_account(settings::AccountSettings& a, std::string_view api_base_url) {
  // This has to be worked out before the address is overwritten, since it compares the label with
  // the old host. A label "old-host" on the server old-host becomes "new-host" after the move,
  // while "Arbeit" stays.
  const bool default_label = a.label == settings::url_host(a.api_base_url);
  a.api_base_url = std::string(api_base_url);
  if (default_label || is_blank(a.label)) a.label = settings::url_host(a.api_base_url);
}

using Chosen = std::expected<settings::AccountSettings, std::string>;

// Works on the settings in place and returns a copy of the chosen record, which the caller can use
// after the lock is released. Both error returns come before the first change, so a refused choice
// leaves `s` as it was.
Chosen choose_account(settings::Settings& s, const PairingInput& input) {
  if (input.new_account) {
    // Lower case makes the lookup independent of how the server spells the id: "AB12" and "ab12"
    // lead to the same account.
    std::string id = ovra_core::naming::to_lower(input.device_id);
    // The id becomes part of the account's file names.
    if (id.empty() || !paths::is_safe_account_id(id))
      return std::unexpected(std::string("invalid account id"));
    auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                           [&](const auto& a) { return a.id == id; });
    if (it == s.accounts.end()) {
      s.accounts.push_back(new_account(id, input));
      // push_back may move the vector's storage and invalidate `it`, so the iterator is taken anew
      // from the end.
      it = std::prev(s.accounts.end());
    } else {
      // The same device again: one entry, one token, one database.
      repoint_account(*it, input.api_base_url);
      if (input.label && !is_blank(*input.label)) it->label = *input.label;
    }
    s.active_account = id;
    return *it;
  }
  // Without `new_account` the pairing renews the active account, or the primary one when none is
  // marked active. It must already exist; this branch creates nothing.
  const std::string id = s.active_account.value_or(std::string(settings::kPrimaryAccountId));
  auto it =
      std::find_if(s.accounts.begin(), s.accounts.end(), [&](const auto& a) { return a.id == id; });
  if (it == s.accounts.end()) return std::unexpected(std::string("active account missing"));
  repoint_account(*it, input.api_base_url);
  return *it;
}

}  // namespace

// The token is left out of this answer; the page learns only the outcome, the device id and the
// scopes.
Json PairResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["device_id"] = device_id;
  j["scopes"] = scopes;
  return j;
}

std::string device_hostname() {
  if (const char* env = std::getenv("HOSTNAME"); env != nullptr && utf8::valid(env)) return env;
  std::array<char, 256> buf{};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even when the system cuts it off at 255 bytes.
  if (::gethostname(buf.data(), buf.size() - 1) == 0) {
    std::string name(buf.data());
    if (!name.empty() && utf8::valid(name)) return name;
  }
  return std::string(kDefaultHostname);
}

void set_pairing_options(PairingOptions options) {
  std::lock_guard lock(options_mutex());
  options_slot() = std::move(options);
}

std::expected<PairResult, std::string> finish_pairing(shell::Application* app,
                                                      const std::shared_ptr<AppContext>& state,
                                                      PairingInput input) {
  if (!state) return std::unexpected(std::string(kNoAppState));
  // Choosing, loading and saving happen under one write lock, so no other writer can change the
  // account list between the choice and the save.
  Chosen chosen = state->settings.write([&](settings::Settings& s) -> Chosen {
    // Nothing changes when no account can be chosen.
    Chosen account = choose_account(s, input);
    if (!account) return account;
    // Runs after the choice, which may have made another account active, and before the save, so
    // the file is written from the updated settings.
    settings::load_active_account(s);
    if (auto saved = s.save(); !saved) return std::unexpected(saved.error().full_message());
    return account;
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const settings::AccountSettings& account = *chosen;

  // The token is filed under the account's id, which is known only once the account has been
  // chosen.
  if (auto stored = settings::store_token(account.id, input.token); !stored) {
    return std::unexpected(stored.error().full_message());
  }

  auto client = ovra_api::ApiClient::create(input.api_base_url, input.token);
  if (!client) return std::unexpected(client.error().message());
  // An entry without a folder id, with subfolders included, covers the whole remote tree.
  const std::vector<ovra_api::Subscription> everything = {
      ovra_api::Subscription{.folder_ulid = std::nullopt, .include_subfolders = true}};
  // A failed subscription is only logged: the token is already stored, and the pairing goes on to
  // open the runtime.
  if (auto subscribed = ovra_api::client::replace_subscriptions(*client, everything); !subscribed) {
    kLog.warn("default subscription failed: " + subscribed.error().message());
  }

  // Replaces the account's earlier runtime, if any, once that one has closed its store: two loops
  // must never work on one database.
  PairingOptions options = current_options();
  // Must come before open_account_runtime, which receives the options this call fills in.
  main::add_placeholder_provider(state, options.runtime, options.connect_sync_root);
  auto runtime = open_account_runtime(input.token, *state, account, options.runtime);
  if (!runtime) return std::unexpected(runtime.error().full_message());
  main::set_active_runtime(*state, *runtime);

  // Without a shell the pairing still succeeds; only the event and the window are skipped.
  if (app != nullptr) {
    shell::emit(*app, kPairedEvent, input.device_id);
    main::show_main_window(*app);
  }
  // The id and scopes are moved out here because this is their last use; the event above still
  // needed the id.
  return PairResult{true, std::move(input.device_id), std::move(input.scopes)};
}

CommandResult pair_device(const CommandContext& ctx, std::string code,
                          std::optional<std::string> api_base_url,
                          std::optional<std::string> hostname, std::optional<std::string> label,
                          std::optional<bool> new_account) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  const std::string device = hostname ? *hostname : device_hostname();
  // The same address serves the code exchange and goes into PairingInput, so the account is saved
  // with the server that issued its token.
  const std::string base =
      api_base_url ? *api_base_url
                   : ctx.state->settings.read([](const auto& s) { return s.api_base_url; });
  // This client carries no token, since the token arrives only with the answer to the pairing
  // call.
  auto client = ovra_api::ApiClient::create(base);
  if (!client) return std::unexpected(client.error().message());
  // Invalid UTF-8 is replaced first, so the trimming works on valid text; a pasted " 1234 " is
  // sent as "1234".
  const std::string trimmed(utf8::trim_white_space(utf8::lossy(code)));
  auto paired = ovra_api::client::pair_device(*client, trimmed, product::kPlatform, device,
                                              product::kVersion);
  if (!paired) return std::unexpected(paired.error().message());
  auto result = finish_pairing(ctx.app.get(), ctx.state,
                               PairingInput{.api_base_url = base,
                                            .token = std::move(paired->token),
                                            .device_id = std::move(paired->device.id),
                                            .scopes = std::move(paired->device.scopes),
                                            .label = std::move(label),
                                            .new_account = new_account.value_or(false)});
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_json();
}

}  // namespace app::commands
