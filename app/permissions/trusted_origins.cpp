/*
 * Decides whether a page's URL may act as a caller and, if so, returns its origin. caller_origin
 * parses the URL and matches its host against a fixed list; a loopback host must also have an
 * origin among those gathered from the start-up address and from accounts with a token present.
 * Both sides of that origin comparison come from the same parser.
 */
#include "app/permissions/trusted_origins.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/base/domains.h"
#include "app/settings/token_presence.h"
#include "app/settings/web_url.h"
#include "ovra_core/log.h"

namespace app::commands {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::commands");

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// "LOCALHOST.." becomes "localhost". Only ASCII letters are lowered, so the locale has no
// influence; a host made only of dots becomes empty and matches no entry.
std::string normalized_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The origin of a loopback server address, or none for any other address.
std::optional<std::string> loopback_origin(std::string_view server) {
  // An address that does not parse is treated like a non-loopback one, so a malformed account
  // server simply adds nothing.
  auto url = parse_web_url(server);
  if (!url || !is_loopback_host(url->host)) return std::nullopt;
  return url->origin();
}

// The scheme of a URL without an authority ("about:blank"): such a URL names no host.
bool has_scheme_without_authority(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  // The cast matters because isalnum is undefined for negative char values.
  const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  return scheme_chars && !url.substr(colon + 1).starts_with("//");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string normalized = normalized_host(host);
  return normalized == kLocalhost || normalized == kLoopbackAddress;
}

std::vector<std::string> trusted_loopback_origins(AppContext& app) {
  std::vector<std::string> out;
  if (app.api_url_at_start) {
    if (auto origin = loopback_origin(*app.api_url_at_start)) out.push_back(std::move(*origin));
  }
  // A paired account's server: the user signed in there, and the token says so.
  const auto accounts = app.settings.read([](const settings::Settings& s) {
    // Ids and origins are copied out so that token_present, which must not run under the settings
    // lock, is called after read has returned.
    std::vector<std::pair<std::string, std::string>> list;  // (id, origin)
    for (const auto& account : s.accounts) {
      if (auto origin = loopback_origin(account.api_base_url)) {
        list.emplace_back(account.id, std::move(*origin));
      }
    }
    return list;
  });
  for (const auto& [id, origin] : accounts) {
    // An origin already listed skips the token lookup. If two accounts share a server and the
    // first has no token, the second is still tested.
    if (std::find(out.begin(), out.end(), origin) == out.end() && settings::token_present(id)) {
      out.push_back(origin);
    }
  }
  return out;
}

bool loopback_origin_trusted(AppContext& app, std::string_view url) {
  auto origin = loopback_origin(url);
  if (!origin) return false;
  const auto trusted = trusted_loopback_origins(app);
  return std::find(trusted.begin(), trusted.end(), *origin) != trusted.end();
}

std::vector<std::string> trusted_origin_hosts() {
  const std::string production(domains::kProduction);
  const std::string test(domains::kTest);
  const std::string staging(domains::kStaging);
  // Each domain appears twice because its dotted entry cannot match the bare domain.
  return {production,
          "." + production,
          test,
          "." + test,
          staging,
          "." + staging,
          std::string(kLocalhost),
          std::string(kLoopbackAddress)};
}

std::optional<std::string> trusted_origin_entry(std::string_view host) {
  const std::string normalized = normalized_host(host);
  for (const std::string& entry : trusted_origin_hosts()) {
    // The leading dot forces a label boundary: ".example.org" matches "a.example.org" but not
    // "badexample.org".
    const bool match = entry.starts_with('.') ? normalized.ends_with(entry) : normalized == entry;
    if (match) return entry;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> caller_origin(AppContext& app, std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) {
    if (has_scheme_without_authority(url)) return std::unexpected(std::string(kCallerHasNoHost));
    return std::unexpected(parsed.error());
  }
  if (parsed->host.empty()) return std::unexpected(std::string(kCallerHasNoHost));
  std::optional<std::string> entry = trusted_origin_entry(parsed->host);
  // The list matched only the host, so scheme and port are tested here. Clearing the entry sends a
  // refused loopback page down the same path as an unknown host.
  if (entry && (*entry == kLocalhost || *entry == kLoopbackAddress) &&
      !loopback_origin_trusted(app, url)) {
    entry.reset();
  }
  if (!entry) {
    kLog.warn("refused self-provisioning from an untrusted origin", {{"host", parsed->host}});
    return std::unexpected(std::string(kUntrustedOrigin));
  }
  // Built from the parsed URL rather than the matched entry, so the actual subdomain and port are
  // kept.
  return parsed->origin();
}

}  // namespace app::commands
