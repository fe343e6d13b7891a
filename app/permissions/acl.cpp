/*
 * Decides which window, showing which page, may call which command. Two capabilities, one for the
 * settings window and one for the web windows, are built from the name tables; resolve turns them
 * into a map from command name to permission entries, and check tests a caller against that map.
 * The capabilities and the map for them are built on first use and then shared unchanged. The
 * bridge allowlist is read from the capabilities directly, while the opener's URL rules come from
 * the resolved map's global scopes.
 */
#include "app/permissions/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <span>

#include "app/base/domains.h"
#include "app/settings/url_host.h"
#include "shell/assets.h"

namespace app::acl {
namespace {

using List = std::initializer_list<std::string_view>;

// Application commands by the windows that call them.
constexpr std::string_view kAppSettingsOnly[] = {"add_account_login",
                                                 "copy_diagnostics",
                                                 "create_debug_archive",
                                                 "decide_folder",
                                                 "diagnostics_text",
                                                 "dismiss_conflict",
                                                 "factory_reset",
                                                 "fileprovider_register",
                                                 "fileprovider_remove",
                                                 "fileprovider_status",
                                                 "get_activity_log",
                                                 "get_settings",
                                                 "get_status",
                                                 "list_accounts",
                                                 "list_conflicts",
                                                 "list_folder_decisions",
                                                 "list_mappings",
                                                 "list_remote_folders",
                                                 "logout",
                                                 "open_external",
                                                 "open_sync_folder",
                                                 "open_web_app",
                                                 "pair_device",
                                                 "pause_account",
                                                 "pause_sync",
                                                 "remove_account",
                                                 "remove_mapping",
                                                 "resume_account",
                                                 "resume_sync",
                                                 "set_subscriptions",
                                                 "set_sync_root",
                                                 "switch_account",
                                                 "upsert_mapping"};
// These go into both capabilities, so a name added here also becomes callable from the remote
// origins listed for the web windows.
constexpr std::string_view kAppBoth[] = {"bridge_clear_domain",
                                         "bridge_get_domain",
                                         "bridge_get_env",
                                         "bridge_navigate_to",
                                         "bridge_notification_permission",
                                         "bridge_pick_image",
                                         "bridge_request_notification_permission",
                                         "bridge_save_domain",
                                         "bridge_set_badge",
                                         "bridge_share",
                                         "bridge_show_notification",
                                         "provision_from_session",
                                         "sync_provisioning_request"};
// Only the web capability gets these; a call from the settings window finds entries for "login"
// and "main" alone and is refused.
constexpr std::string_view kAppWebOnly[] = {"bridge_open_external", "bridge_passkey_create",
                                            "bridge_passkey_get", "web_session_heal"};

// The core plugins' default sets, in the order the core default set lists them.
constexpr std::string_view kCorePath[] = {"basename", "dirname",   "extname", "is_absolute",
                                          "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kCoreEvent[] = {"emit", "emit_to", "listen", "unlisten"};
// show, hide and close are absent on purpose of the split: each capability adds its own choice of
// them in make_capabilities.
constexpr std::string_view kCoreWindowDefault[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
constexpr std::string_view kCoreWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                             "webview_position", "webview_size"};
constexpr std::string_view kCoreApp[] = {
    "bundle_type",     "framework_version",         "identifier", "name", "register_listener",
    "remove_listener", "supports_multiple_windows", "version"};
constexpr std::string_view kCoreImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kCoreResources[] = {"close"};
constexpr std::string_view kCoreMenu[] = {"append",
                                          "create_default",
                                          "get",
                                          "insert",
                                          "is_checked",
                                          "is_enabled",
                                          "items",
                                          "new",
                                          "popup",
                                          "prepend",
                                          "remove",
                                          "remove_at",
                                          "set_accelerator",
                                          "set_as_app_menu",
                                          "set_as_help_menu_for_nsapp",
                                          "set_as_window_menu",
                                          "set_as_windows_menu_for_nsapp",
                                          "set_checked",
                                          "set_enabled",
                                          "set_icon",
                                          "set_text",
                                          "text"};
constexpr std::string_view kCoreTray[] = {"get_by_id",
                                          "new",
                                          "remove_by_id",
                                          "set_icon",
                                          "set_icon_as_template",
                                          "set_icon_with_as_template",
                                          "set_menu",
                                          "set_show_menu_on_left_click",
                                          "set_temp_dir_path",
                                          "set_title",
                                          "set_tooltip",
                                          "set_visible"};
constexpr std::string_view kNotification[] = {"batch",
                                              "cancel",
                                              "check_permissions",
                                              "create_channel",
                                              "delete_channel",
                                              "get_active",
                                              "get_pending",
                                              "is_permission_granted",
                                              "list_channels",
                                              "notify",
                                              "permission_state",
                                              "register_action_types",
                                              "register_listener",
                                              "remove_active",
                                              "request_permission",
                                              "show"};

// Application commands keep their bare name, without the prefix that add_plugin puts before plugin
// commands.
void add(std::vector<std::string>& out, std::span<const std::string_view> names) {
  for (auto n : names) out.emplace_back(n);
}
// Builds the full command name that check looks up: plugin "window" and name "show" give
// "plugin:window|show".
void add_plugin(std::vector<std::string>& out, std::string_view plugin,
                std::span<const std::string_view> names) {
  for (auto n : names) out.push_back(fmt::format("plugin:{}|{}", plugin, n));
}
// Takes braced lists written at the call site. The span views the list's backing array, which
// lives until the call ends, and the names are copied into new strings before that.
void add_plugin(std::vector<std::string>& out, std::string_view plugin, List names) {
  add_plugin(out, plugin, std::span(names.begin(), names.size()));
}

// Both capabilities call this, so a name added to one of the core tables is granted to the
// settings window and to the web windows with their remote pages.
void add_core_default(std::vector<std::string>& out) {
  add_plugin(out, "path", kCorePath);
  add_plugin(out, "event", kCoreEvent);
  add_plugin(out, "window", kCoreWindowDefault);
  add_plugin(out, "webview", kCoreWebview);
  add_plugin(out, "app", kCoreApp);
  add_plugin(out, "image", kCoreImage);
  add_plugin(out, "resources", kCoreResources);
  add_plugin(out, "menu", kCoreMenu);
  add_plugin(out, "tray", kCoreTray);
}

// The order of the result, settings before web, carries through to the order of entries in resolve
// and of patterns in bridge_allowlist.
std::vector<Capability> make_capabilities() {
  Capability settings;
  settings.identifier = std::string(kSettingsWindowCapability);
  // Window names are patterns for glob_matches; without a '*' they match the exact label only.
  settings.windows = {"settings"};
  // No remote URLs are set for this capability, so a remote page shown in the settings window
  // matches none of its entries.
  settings.local = true;
  add(settings.commands, kAppSettingsOnly);
  add(settings.commands, kAppBoth);
  add_core_default(settings.commands);
  // close is granted here but not to the web windows, which get show and hide; the dialog, opener
  // and shell plugins are likewise left to the settings window.
  add_plugin(settings.commands, "window", {"show", "hide", "close"});
  add_plugin(settings.commands, "dialog", {"message", "save", "open"});
  add_plugin(settings.commands, "opener", {"open_url", "reveal_item_in_dir"});
  add_plugin(settings.commands, "shell", {"open"});

  Capability web;
  web.identifier = std::string(kWebWindowsCapability);
  web.windows = {"login", "main"};
  web.local = true;
  // A "*." pattern does not cover the bare domain, so production and staging are listed in both
  // forms, while the test domain is listed by its subdomains alone. The ":*" on the two loopback
  // hosts accepts any port, or none.
  web.remote_urls = {
      fmt::format("https://*.{}", domains::kProduction),
      fmt::format("https://{}", domains::kProduction),
      fmt::format("https://*.{}", domains::kTest),
      "http://localhost:*",
      "http://127.0.0.1:*",
      fmt::format("https://*.{}", domains::kStaging),
      fmt::format("https://{}", domains::kStaging),
  };
  add(web.commands, kAppBoth);
  add(web.commands, kAppWebOnly);
  add_core_default(web.commands);
  add_plugin(web.commands, "window", {"show", "hide"});
  add_plugin(web.commands, "notification", kNotification);

  std::vector<Capability> caps;
  caps.push_back(std::move(settings));
  caps.push_back(std::move(web));
  return caps;
}

// Splits "scheme://host[:port]" into its parts; the port text is empty when none is given.
struct Pattern {
  // The three parts are views into the text given to parse_pattern and are valid only as long as
  // that text.
  std::string_view scheme;
  std::string_view host;
  std::string_view port;
};

std::optional<Pattern> parse_pattern(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Pattern p;
  p.scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    // Only a path that allows everything is meaningful here.
    if (rest.substr(slash) != "/" && rest.substr(slash) != "/*") return std::nullopt;
    rest = rest.substr(0, slash);
  }
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    p.port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    // A colon with nothing after it makes the pattern invalid, because an empty port already means
    // that none was given.
    if (p.port.empty()) return std::nullopt;
  }
  p.host = rest;
  if (p.host.empty()) return std::nullopt;
  return p;
}

}  // namespace

const std::vector<Capability>& capabilities() {
  // A function-local static is initialised once even when several threads arrive together; the
  // returned reference stays valid for the rest of the run.
  static const std::vector<Capability> caps = make_capabilities();
  return caps;
}

// Every command of a capability gets the same entries: one for local pages, if allowed, and one
// per remote URL. For the built-in capabilities a settings-only command ends up with 1 entry, a
// web-only one with 1 + 7 = 8, and one granted to both with 9. Nothing is added to the denied map
// here.
CommandPermissionList resolve(const std::vector<Capability>& caps) {
  CommandPermissionList list;
  for (const Capability& cap : caps) {
    std::vector<PermissionEntry> entries;
    // An empty remote URL marks the entry as meant for local pages; entry_matches relies on this
    // to tell the two kinds apart.
    if (cap.local) entries.push_back({std::nullopt, cap.windows, cap.webviews, std::nullopt});
    for (const auto& url : cap.remote_urls) {
      entries.push_back({url, cap.windows, cap.webviews, std::nullopt});
    }
    for (const auto& command : cap.commands) {
      auto& slot = list.allowed[command];
      // Entries are appended, not assigned: a command granted by both capabilities must keep the
      // settings entry when the web entries arrive.
      slot.insert(slot.end(), entries.begin(), entries.end());
    }
  }
  // This scope is set whatever capabilities are passed in. The values are globs over the whole URL
  // text, read by opener_allows.
  list.global_scopes["opener"].allow = {
      {"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}};
  return list;
}

const CommandPermissionList& command_permission_list() {
  static const CommandPermissionList list = resolve(capabilities());
  return list;
}

// '*' stands for any run of characters, also an empty one; everything else must be equal byte for
// byte, case included. The whole label has to match, so an empty pattern matches only an empty
// label.
bool glob_matches(std::string_view pattern, std::string_view label) {
  // Iterative '*' matching with one backtrack point.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // star keeps the position of the latest '*' and mark the place in the label where its run
      // currently ends; the run starts out empty.
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == label[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest '*' takes one more character and matching resumes behind it. With
      // "a*b" and "acbb" the run grows from "" to "c" and then to "cb", after which the final 'b'
      // ends both texts. Going back to an earlier '*' is never needed, as the latest one can
      // absorb whatever that would.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing, so "main*" accepts "main"; any other leftover pattern
  // character means the label was too short.
  return p == pattern.size();
}

// Compares scheme, host and port only; the URL's path and query play no part.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto pat = parse_pattern(pattern);
  auto origin = url_origin(url);
  // If either side cannot be parsed the answer is no match, so a malformed pattern grants nothing.
  if (!pat || !origin) return false;
  if (origin->scheme != pat->scheme) return false;
  if (pat->host.starts_with("*.")) {
    // The leading dot is kept so that the match falls on a label boundary: "myexample.org" does
    // not end with ".example.org". That suffix has 12 characters, so "example.org" with 11 is too
    // short, while "a.example.org" and "a.b.example.org" pass.
    std::string_view domain = pat->host.substr(1);  // ".example.org"
    const std::string& host = origin->host;
    // At least one label before the domain: the bare domain does not match.
    if (host.size() <= domain.size() || !std::string_view(host).ends_with(domain)) return false;
  } else if (origin->host != pat->host) {
    return false;
  }
  if (pat->port == "*") return true;
  // A pattern without a port matches only when url_origin reports no port for the URL.
  if (pat->port.empty()) return !origin->port.has_value();
  // The port is compared as text: a pattern port of "8080" matches port 8080, "08080" would not.
  return origin->port.has_value() && fmt::format("{}", *origin->port) == pat->port;
}

namespace {

// The window must match before the page is looked at; an entry with no windows matches nobody.
bool entry_matches(const PermissionEntry& entry, const Caller& caller) {
  bool window_ok = false;
  for (const auto& w : entry.windows) window_ok = window_ok || glob_matches(w, caller.window);
  if (!window_ok) return false;
  // Local callers match only entries without a remote URL, and remote callers only entries with
  // one. A local caller's URL is therefore never examined, and a local grant never extends to a
  // remote page in the same window.
  if (!entry.remote_url) return caller.local;
  return !caller.local && url_pattern_matches(*entry.remote_url, caller.url);
}

}  // namespace

// Denied entries are tested first, so a matching denial wins over any allowed entry. After that
// one matching allowed entry is enough. A command without entries is refused with the same text as
// a caller that matches none, so an unlisted name is closed by default.
std::expected<void, std::string> check(const CommandPermissionList& list, std::string_view command,
                                       const Caller& caller) {
  auto refused = [&] {
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
  };
  if (auto it = list.denied.find(command); it != list.denied.end()) {
    for (const auto& e : it->second) {
      if (entry_matches(e, caller)) return refused();
    }
  }
  auto it = list.allowed.find(command);
  if (it == list.allowed.end()) return refused();
  for (const auto& e : it->second) {
    if (entry_matches(e, caller)) return {};
  }
  return refused();
}

// For "settings" the result is just the local origin; for "main" or "login" it is the local origin
// followed by the web capability's remote patterns. A label that no capability covers gets an
// empty list.
std::vector<std::string> bridge_allowlist(std::string_view label) {
  std::vector<std::string> out;
  auto add_unique = [&](std::string pattern) {
    // Keeps the first occurrence and its position, so capabilities that share a pattern or the
    // local origin do not repeat it.
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
  };
  for (const Capability& cap : capabilities()) {
    bool applies = false;
    for (const auto& w : cap.windows) applies = applies || glob_matches(w, label);
    if (!applies) continue;
    if (cap.local) add_unique(std::string(shell::kLocalOrigin));
    for (const auto& url : cap.remote_urls) add_unique(url);
  }
  return out;
}

bool opener_allows(std::string_view url) {
  const auto& scopes = command_permission_list().global_scopes;
  auto it = scopes.find("opener");
  if (it == scopes.end()) return false;
  // Denials are read first, so one of them overrides a matching allow value; values with a key
  // other than "url" are ignored in both lists.
  for (const auto& v : it->second.deny) {
    if (v.key == "url" && glob_matches(v.value, url)) return false;
  }
  for (const auto& v : it->second.allow) {
    if (v.key == "url" && glob_matches(v.value, url)) return true;
  }
  return false;
}

}  // namespace app::acl
