// External links in the user's browser, and the passkey requests this desktop cannot serve.
#include "app/bridge/bridge.h"
#include "app/bridge/url.h"
#include "app/settings/web_url.h"
#include "shell/opener.h"

namespace app::bridge {
namespace {

using Json = nlohmann::ordered_json;

Json passkeys_unsupported() {
  Json j = Json::object();
  j["success"] = false;
  j["error"] = "unsupported";
  j["message"] = "Passkey bridge is only implemented on macOS";
  return j;
}

}  // namespace

CommandResult bridge_open_external(const CommandContext&, std::string url) {
  // Other schemes are named in the refusal even where the parser would not take them.
  auto scheme = url_scheme(url);
  if (!scheme) return std::unexpected(std::string(kRelativeUrl));
  if (!is_web_scheme(*scheme)) return std::unexpected("refusing to open '" + *scheme + "' URL");
  auto parsed = parse_web_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!is_web_scheme(parsed->scheme)) {
    return std::unexpected("refusing to open '" + parsed->scheme + "' URL");
  }
  if (auto opened = shell::opener::open_url(parsed->to_string()); !opened) {
    return std::unexpected(opened.error());
  }
  return true;
}

CommandResult bridge_passkey_create(const CommandContext&, std::string) {
  return passkeys_unsupported();
}

CommandResult bridge_passkey_get(const CommandContext&, std::string) {
  return passkeys_unsupported();
}

}  // namespace app::bridge
