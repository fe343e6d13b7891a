// The command permission list: which window, at which origin, may call which command.
//
// Two capabilities grant everything. `settings-window` serves the embedded UI in the window
// "settings" at the local origin only; `web-windows` serves the windows "main" and "login" at the
// local origin and at the service's web origins (app/base/domains.h). Each resolves to entries of
// the `CommandPermissionList`, which maps every callable command name (application commands by
// their bare name, plugin commands as "plugin:<plugin>|<command>") to the entries that admit it. A
// call is admitted when one entry's window patterns match the calling window's label and its
// origin matches the calling page; anything else is refused with "Command <name> not allowed by
// ACL" and never reaches a command.
//
// Remote origins are URL patterns in the URL Pattern form "scheme://host[:port]": a host
// "*.<domain>" needs at least one label before the domain and does not match the bare domain,
// ":*" allows any port, no port allows only the scheme's default; any path, query and fragment
// is allowed.
//
// The opener plugin's global scope limits which addresses "plugin:opener|open_url" may open.
//
// Thread safety: the list is built once and immutable; every function may be called from any
// thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::acl {

inline constexpr std::string_view kSettingsWindowCapability = "settings-window";
inline constexpr std::string_view kWebWindowsCapability = "web-windows";

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns on window labels
  std::vector<std::string> webviews;  // none in use
  bool local = false;                 // pages of the local origin get it
  std::vector<std::string> remote_urls;
  std::vector<std::string> commands;  // what its permissions allow, in grant order
};

// The place an entry admits: the local origin, or pages matching one remote URL pattern.
struct PermissionEntry {
  std::optional<std::string> remote_url;  // none: the local origin
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::string> scope_id;

  bool operator==(const PermissionEntry&) const = default;
};

struct ScopeValue {
  std::string key;
  std::string value;
  bool operator==(const ScopeValue&) const = default;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

using EntryMap = std::map<std::string, std::vector<PermissionEntry>, std::less<>>;

struct CommandPermissionList {
  EntryMap allowed;
  EntryMap denied;
  std::map<std::string, Scope, std::less<>> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
};

// The two capabilities, `settings-window` first.
const std::vector<Capability>& capabilities();

// The program's list, resolved from `capabilities()` once.
const CommandPermissionList& command_permission_list();

// Resolves capabilities into a list (exposed for tests).
CommandPermissionList resolve(const std::vector<Capability>& caps);

// The calling page as the native side sees it.
struct Caller {
  std::string_view window;  // the calling window's label
  std::string_view url;     // the page's URL, read from the webview
  bool local = false;       // the page comes from the embedded files
};

// Admits the call or answers "Command <command> not allowed by ACL".
std::expected<void, std::string> check(const CommandPermissionList& list, std::string_view command,
                                       const Caller& caller);

// Whether `url` fits the URL pattern `pattern` ("https://*.example.org", "http://localhost:*").
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Whether `label` fits the glob `pattern` ('*' matches any run of characters).
bool glob_matches(std::string_view pattern, std::string_view label);

// The URL patterns whose pages the window `label` lets reach the command bridge: the local origin
// and the remote patterns of every capability that applies to the window; empty for any other
// window.
std::vector<std::string> bridge_allowlist(std::string_view label);

// Whether the opener's global scope lets "plugin:opener|open_url" open `url`.
bool opener_allows(std::string_view url);

}  // namespace app::acl
