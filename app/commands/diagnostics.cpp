/*
 * Builds the plain-text support report from copies of the application state and hands it to the
 * page, in one command also by way of the clipboard. build_diagnostics_text copies the settings,
 * then the ids of the running accounts, then reads the active engine's status, and collects the
 * account tokens it meets on the way. The finished text passes through redact_tokens before it is
 * returned, so both commands work with the masked form.
 */
#include "app/commands/diagnostics.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/product.h"
#include "app/base/utf8.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/status.h"
#include "app/settings/token_store.h"
#include "ovra_core/timestamp.h"
#include "ovra_sync/status.h"
#include "shell/clipboard.h"

namespace app::commands {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// "nie" stands for an event that has not happened yet, such as the last sync of an engine that has
// not completed one.
std::string optional_time(const std::optional<ovra_core::timestamp::UtcTime>& t) {
  return t ? ovra_core::timestamp::to_store_text(*t) : "nie";
}

}  // namespace

std::vector<std::string> account_tokens(const settings::Settings& s) {
  std::vector<std::string> out;
  for (const settings::AccountSettings& a : s.accounts) {
    auto token = settings::read_token(a.id);
    // Three layers are checked in turn: the read succeeded, a token exists, and it is not empty.
    // An account that fails one of them is skipped, so the result can be shorter than the account
    // list and its positions do not match the accounts.
    if (token && *token && !(*token)->empty()) out.push_back(**token);
  }
  return out;
}

void redact_tokens(std::string& text, const std::vector<std::string>& tokens) {
  for (const std::string& secret : tokens) {
    // An empty pattern is found at every position, and each replacement would lengthen the text by
    // ten bytes, so the search would never reach the end.
    if (secret.empty()) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kRedacted.size())) {
      text.replace(pos, secret.size(), kRedacted);
    }
  }
}

std::string build_diagnostics_text(AppContext& app) {
  const settings::Settings s = app.settings.copy();
  // Only the ids leave the lock, not the runtimes. This is a second snapshot taken after the
  // settings copy, so an account opened or closed in between can show a run state newer than its
  // other lines.
  const std::set<std::string> running = app.runtimes.read([](const auto& map) {
    std::set<std::string> ids;
    for (const auto& [id, runtime] : map) ids.insert(id);
    return ids;
  });

  std::vector<std::string> tokens;
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(std::string(product::kName) + " — Diagnose");
  line("Version:   " + std::string(product::kVersion));
  line("System:    " + std::string(product::kPlatform) + " " + std::string(kArch));
  const auto now = std::chrono::floor<std::chrono::seconds>(ovra_core::timestamp::now());
  line("Zeitpunkt: " + ovra_core::timestamp::to_z_text(now));
  line("Identity:  " + windows_cfapi::package_full_name().value_or("unpackaged"));
  line("");
  line("Konten (" + std::to_string(s.accounts.size()) + "):");
  for (const settings::AccountSettings& a : s.accounts) {
    const bool active = s.active_account && *s.active_account == a.id;
    line("  - " + a.label + " [" + (active ? "aktiv" : "inaktiv") + "]");
    line("    Server:  " + a.api_base_url);
    line("    Ordner:  " + utf8::lossy(a.sync_root.native()));
    auto token = settings::read_token(a.id);
    // A failed read and an absent token both end up as "FEHLT"; the report does not tell them
    // apart.
    const bool present = token && token->has_value();
    if (present) tokens.push_back(**token);
    line(std::string("    Token:   ") + (present ? "vorhanden" : "FEHLT"));
    line(std::string("    Läuft:   ") + (running.contains(a.id) ? "true" : "false") +
         (a.paused ? " (pausiert)" : ""));
  }
  line("");

  if (const std::optional<ovra_sync::Engine> engine = active_runtime(app)) {
    // One snapshot feeds all the lines below, so they describe the same moment.
    const ovra_sync::EngineStatus st = ovra_sync::engine::status_snapshot(*engine);
    line("Sync (aktives Konto):");
    line(std::string("  Zustand:      ") + (st.paused ? "pausiert" : "läuft"));
    line(std::string("  Angemeldet:   ") + (st.auth_ok ? "true" : "false"));
    line("  Offene Jobs:  " + std::to_string(st.pending_jobs));
    line("  Elemente:     " + std::to_string(st.items_synced));
    line("  Cursor:       " + std::to_string(st.cursor));
    line("  Letzter Sync: " + optional_time(st.last_sync_at));
    line("  Letzter Poll: " + optional_time(st.last_poll_at));
    line("  Letzter Fehler: " + st.last_error.value_or("keiner"));
    if (st.safety.tripped_alert) line("  Schutz ausgelöst: " + *st.safety.tripped_alert);
  } else {
    line("Sync: keine Engine aktiv (kein gekoppeltes Konto?)");
  }
  // Masking runs once over the whole text, because a token can turn up in a label, an address or
  // an error text. Any line added to the report has to come before this call.
  redact_tokens(out, tokens);
  return out;
}

CommandResult diagnostics_text(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  return build_diagnostics_text(*ctx.state);
}

CommandResult copy_diagnostics(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  if (!ctx.app) return std::unexpected(std::string("application not available"));
  // The report is built once, so the page receives exactly the text that was put on the clipboard;
  // when the clipboard fails, the call is rejected and no text is returned.
  std::string text = build_diagnostics_text(*ctx.state);
  auto copied = shell::clipboard::write_text(*ctx.app, text);
  if (!copied) return std::unexpected(copied.error());
  return text;
}

}  // namespace app::commands
