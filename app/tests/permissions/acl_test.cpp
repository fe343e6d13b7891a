// The command permission list: its contents, and the check of a call by window and origin.

#include "app/permissions/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/base/domains.h"

namespace app::acl {
namespace {

// Checks the command permission list against a copy written by hand, then the decisions made from
// it. The helpers here build the expected names and entries in three groups: settings window only,
// web windows only, and both. The first test sorts the real list into the same groups and
// compares; later tests ask check() about single calls by window, address and local flag. The rest
// covers address patterns, the bridge's allowlist and the opener's schemes, which have to agree
// with the same list.
std::set<std::string> plugin(std::string_view name, std::vector<std::string_view> commands) {
  std::set<std::string> out;
  for (auto c : commands) out.insert("plugin:" + std::string(name) + "|" + std::string(c));
  return out;
}
// A union: a name given twice collapses into one, so a slip in the lists below shows up as a wrong
// set size and not as a duplicate.
void merge(std::set<std::string>& into, const std::set<std::string>& from) {
  into.insert(from.begin(), from.end());
}

// The list as the program's windows need it, written out independently of the data.
std::set<std::string> expected_settings_only() {
  // Plain names are the program's own commands; plugin commands are added below with their prefix.
  // Together they make 33 + 7 = 40 names, the count the first test expects.
  std::set<std::string> s = {"add_account_login",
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
  merge(s, plugin("dialog", {"message", "open", "save"}));
  merge(s, plugin("opener", {"open_url", "reveal_item_in_dir"}));
  merge(s, plugin("shell", {"open"}));
  // Closing is the one window command kept from the web windows. The other window commands stand
  // in expected_both(), so moving this one there would let a web page close its window through the
  // plugin.
  merge(s, plugin("window", {"close"}));
  return s;
}
// Commands that the settings window and both web windows may call. A name belongs in just one of
// the three lists, because the first test puts each command into a single group by its entries.
std::set<std::string> expected_both() {
  std::set<std::string> s = {"bridge_clear_domain",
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
  merge(s,
        plugin("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                       "supports_multiple_windows", "version", "framework_version"}));
  merge(s, plugin("event", {"emit", "emit_to", "listen", "unlisten"}));
  merge(s, plugin("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  merge(s, plugin("menu", {"append",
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
                           "text"}));
  merge(s, plugin("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                           "resolve", "resolve_directory"}));
  merge(s, plugin("resources", {"close"}));
  merge(s, plugin("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                           "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  merge(s, plugin("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                              "webview_size"}));
  // Mostly questions about the window and the screens; show, hide and the maximize toggle are the
  // ones that change something. With these 30 the group reaches its 107 names.
  merge(s, plugin("window", {"activity_name",
                             "available_monitors",
                             "current_monitor",
                             "cursor_position",
                             "get_all_windows",
                             "hide",
                             "inner_position",
                             "inner_size",
                             "internal_toggle_maximize",
                             "is_always_on_top",
                             "is_closable",
                             "is_decorated",
                             "is_enabled",
                             "is_focused",
                             "is_fullscreen",
                             "is_maximizable",
                             "is_maximized",
                             "is_minimizable",
                             "is_minimized",
                             "is_resizable",
                             "is_visible",
                             "monitor_from_point",
                             "outer_position",
                             "outer_size",
                             "primary_monitor",
                             "scale_factor",
                             "scene_identifier",
                             "show",
                             "theme",
                             "title"}));
  return s;
}
// Commands refused to the settings window even though its pages are local. For opening a link it
// has open_external in its own list instead of bridge_open_external.
std::set<std::string> expected_web_only() {
  std::set<std::string> s = {"bridge_open_external", "bridge_passkey_create", "bridge_passkey_get",
                             "web_session_heal"};
  merge(s, plugin("notification",
                  {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                   "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                   "permission_state", "register_action_types", "register_listener",
                   "remove_active", "request_permission", "show"}));
  return s;
}

// Held as strings so that the tests can join them with scheme, subdomain and port text. Addresses
// built from them follow a change of domain without an edit here.
const std::string kProd = std::string(domains::kProduction);
const std::string kTest = std::string(domains::kTest);
const std::string kStaging = std::string(domains::kStaging);

// The entries are compared as vectors, so their order counts as well as their content: first the
// local one without an address, then the remote patterns in the order of the loop.
std::vector<PermissionEntry> expected_web_entries() {
  std::vector<PermissionEntry> out;
  const std::vector<std::string> windows = {"login", "main"};
  out.push_back({std::nullopt, windows, {}, std::nullopt});
  // The two local hosts are wrapped in std::string because a braced list in a range-for needs one
  // element type, and the joined entries are strings already. The test domain appears with "*."
  // only, so its bare name is not covered, unlike the other two domains.
  for (const std::string& url :
       {"https://*." + kProd, "https://" + kProd, "https://*." + kTest,
        std::string("http://localhost:*"), std::string("http://127.0.0.1:*"),
        "https://*." + kStaging, "https://" + kStaging}) {
    out.push_back({url, windows, {}, std::nullopt});
  }
  return out;
}

TEST(PermissionList, NamesAndEntriesByCapability) {
  const auto& list = command_permission_list();
  // The total is the sum of the three groups checked further down: 40 + 107 + 20 = 167. A new
  // command therefore needs its name in one list and two counts raised.
  EXPECT_EQ(list.allowed.size(), 167u);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_TRUE(list.command_scopes.empty());

  // No remote address in the entry means it covers local pages only, so a web page loaded into the
  // settings window would get nothing from it.
  const PermissionEntry settings_entry{std::nullopt, {"settings"}, {}, std::nullopt};
  const auto web_entries = expected_web_entries();
  // The settings entry comes first and the eight web entries follow. The comparison below fails on
  // the same entries in another order.
  std::vector<PermissionEntry> both_entries = {settings_entry};
  both_entries.insert(both_entries.end(), web_entries.begin(), web_entries.end());

  std::set<std::string> settings_only, both, web_only;
  // Entries must equal one of three exact shapes. Whatever is neither settings only nor web only
  // has to be the combined shape; a fourth shape fails the EXPECT with the command's name from the
  // trace, and the loop goes on so that all odd ones are reported in one run.
  for (const auto& [name, entries] : list.allowed) {
    SCOPED_TRACE(name);
    if (entries == std::vector<PermissionEntry>{settings_entry}) {
      settings_only.insert(name);
    } else if (entries == web_entries) {
      web_only.insert(name);
    } else {
      EXPECT_EQ(entries, both_entries);
      both.insert(name);
    }
  }
  // The sizes come before the sets because a wrong count is quicker to read than two long sets
  // printed side by side. The set comparisons then tell which names differ.
  EXPECT_EQ(settings_only.size(), 40u);
  EXPECT_EQ(both.size(), 107u);
  EXPECT_EQ(web_only.size(), 20u);
  EXPECT_EQ(settings_only, expected_settings_only());
  EXPECT_EQ(both, expected_both());
  EXPECT_EQ(web_only, expected_web_only());

  // The size is asserted first because at() throws when the key is absent. The opener is the only
  // plugin with a scope, and its four patterns are compared in order.
  ASSERT_EQ(list.global_scopes.size(), 1u);
  const Scope& opener = list.global_scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<ScopeValue>{
                {"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}}));
  EXPECT_TRUE(opener.deny.empty());
}

// Tests by prefix and not by full name, so a command newly added to one of these plugins is caught
// too, even when the expected lists above were extended to match.
TEST(PermissionList, NoWindowGetsAutostartClipboardOrUpdater) {
  for (const auto& [name, entries] : command_permission_list().allowed) {
    EXPECT_FALSE(name.starts_with("plugin:autostart|")) << name;
    EXPECT_FALSE(name.starts_with("plugin:clipboard-manager|")) << name;
    EXPECT_FALSE(name.starts_with("plugin:updater|")) << name;
  }
}

// One call and the answer expected for it. The local flag is stated by the case and passed on to
// check(), not worked out from the address.
struct CheckCase {
  std::string command;
  std::string window;
  std::string url;
  bool local;
  bool allowed;
};

// Each refused case differs from an allowed one in as little as possible, such as the scheme, the
// port or a missing dot before the domain. That way a failure points at the one rule that broke.
TEST(PermissionCheck, ByWindowAndOrigin) {
  const std::string local = "app://localhost/index.html";
  // The path, query and fragment are there on purpose: the pattern holds only scheme and host, and
  // the rest of an address must not influence the match.
  const std::string web = "https://app." + kProd + "/files?x=1#top";
  const std::vector<CheckCase> cases = {
      {"get_status", "settings", local, true, true},
      {"get_status", "main", local, true, false},
      {"get_status", "main", web, false, false},
      {"bridge_share", "settings", local, true, true},
      {"bridge_share", "main", web, false, true},
      {"bridge_open_external", "settings", local, true, false},
      {"web_session_heal", "settings", local, true, false},
      {"web_session_heal", "login", "https://" + kProd + "/login", false, true},
      // A page outside the patterns gets nothing, the bridge included.
      {"bridge_get_env", "main", "https://example.org/", false, false},
      {"bridge_get_env", "main", "https://" + kProd + ".example.org/", false, false},
      {"bridge_get_env", "main", "https://evil" + kProd + "/", false, false},
      // The first test domain: subdomains only; the production and second test domains: both.
      {"bridge_get_env", "main", "https://" + kTest + "/", false, false},
      {"bridge_get_env", "main", "https://app." + kTest + "/", false, true},
      {"bridge_get_env", "main", "https://a.b." + kTest + "/", false, true},
      {"bridge_get_env", "main", "https://" + kStaging + "/", false, true},
      {"bridge_get_env", "main", "https://x." + kStaging + "/", false, true},
      {"bridge_get_env", "main", "http://" + kProd + "/", false, false},
      {"bridge_get_env", "main", "http://app." + kStaging + "/", false, false},
      // No port in the pattern: the default port only.
      {"bridge_get_env", "main", "https://" + kProd + ":443/", false, true},
      {"bridge_get_env", "main", "https://" + kProd + ":8443/", false, false},
      // Local development hosts on any port, over http only.
      {"bridge_get_env", "login", "http://localhost:5173/", false, true},
      {"bridge_get_env", "login", "http://localhost/", false, true},
      {"bridge_get_env", "login", "http://127.0.0.1:8787/x", false, true},
      {"bridge_get_env", "login", "https://localhost:5173/", false, false},
      {"bridge_get_env", "login", "https://127.0.0.1/", false, false},
      // Local pages in the web windows get the web windows' commands.
      {"bridge_open_external", "main", local, true, true},
      {"sync_provisioning_request", "login", local, true, true},
      // Other windows get nothing.
      {"bridge_get_env", "popup", local, true, false},
      {"bridge_get_env", "Settings", local, true, false},
      {"get_status", "settings", web, false, false},
      // Plugin commands.
      {"plugin:autostart|enable", "settings", local, true, false},
      {"plugin:clipboard-manager|write_text", "settings", local, true, false},
      {"plugin:updater|check", "settings", local, true, false},
      {"plugin:window|close", "settings", local, true, true},
      {"plugin:window|close", "main", web, false, false},
      {"plugin:window|show", "main", web, false, true},
      {"plugin:notification|notify", "main", web, false, true},
      {"plugin:notification|notify", "settings", local, true, false},
      {"plugin:dialog|open", "settings", local, true, true},
      {"plugin:dialog|open", "main", web, false, false},
      {"not_a_command", "settings", local, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.window + " " + c.url);
    // The list is fetched anew for each case, and the window, the address and the local flag
    // travel together as the caller's description.
    auto r = check(command_permission_list(), c.command, {c.window, c.url, c.local});
    if (c.allowed) {
      // The error is read only when the expectation fails, since the streamed part of the macro is
      // not evaluated otherwise. Reading it from a result that holds a value would not be allowed.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      // The text is the same for an unknown command, a wrong window and a wrong origin, so a
      // caller cannot tell these apart. For example, "not_a_command" gives "Command not_a_command
      // not allowed by ACL".
      EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
  // The settings window's own screens reach these; the web windows do not.
  for (const char* command : {"create_debug_archive", "list_conflicts", "dismiss_conflict",
                              "list_folder_decisions", "decide_folder"}) {
    SCOPED_TRACE(command);
    // The settings window is allowed first; then a local page in "main" and a remote page in
    // "login" are refused, so neither kind of page in a web window gets through.
    EXPECT_TRUE(check(command_permission_list(), command, {"settings", local, true}));
    EXPECT_FALSE(check(command_permission_list(), command, {"main", local, true}));
    EXPECT_FALSE(check(command_permission_list(), command, {"login", web, false}));
  }
}

TEST(PermissionCheck, DeniedEntriesWin) {
  // A list of its own, resolved afresh, because the next line changes it and the other tests must
  // keep seeing the list as the program has it.
  CommandPermissionList list = resolve(capabilities());
  // The entry that allows "main" is left in place, so the refusal can only come from the denied
  // one. It names "main" alone, which is why "settings" still gets its answer from the allowed
  // entries.
  list.denied["bridge_share"] = {{std::nullopt, {"main"}, {}, std::nullopt}};
  EXPECT_TRUE(check(list, "bridge_share", {"settings", "app://localhost/", true}));
  EXPECT_FALSE(check(list, "bridge_share", {"main", "app://localhost/", true}));
}

// The star stands for one or more labels, so "a" and "A.B" match but the bare domain does not, and
// neither does "badexample.org", where the dot is missing. Letter case and a user name in the
// address are ignored. Without a port in the pattern only the default port matches, so 444 is
// refused for https. Text that is no address simply does not match.
TEST(UrlPattern, Rules) {
  struct P {
    const char* pattern;
    const char* url;
    bool match;
  };
  const P cases[] = {
      {"https://*.example.org", "https://a.example.org/", true},
      {"https://*.example.org", "https://A.B.Example.ORG/path?q#f", true},
      {"https://*.example.org", "https://example.org/", false},
      {"https://*.example.org", "https://badexample.org/", false},
      {"https://*.example.org", "http://a.example.org/", false},
      {"https://*.example.org", "https://a.example.org:444/", false},
      {"https://example.org", "https://example.org", true},
      {"https://example.org", "https://user:pw@example.org/", true},
      {"https://example.org", "https://a.example.org/", false},
      {"http://localhost:*", "http://localhost:1/", true},
      {"http://localhost:*", "http://localhost.example.org/", false},
      {"http://localhost:8080", "http://localhost:8080/", true},
      {"http://localhost:8080", "http://localhost:8081/", false},
      {"https://example.org", "not a url", false},
      {"https://example.org", "data:text/html,x", false},
  };
  for (const auto& c : cases) {
    // The pattern and the address are added to the message, since a bare true or false would not
    // tell which row failed.
    EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
  }
}

TEST(BridgeAllowlist, FollowsTheCapabilities) {
  // The settings window has only a local entry, so it gets the program's own origin and no remote
  // pattern.
  EXPECT_EQ(bridge_allowlist("settings"), std::vector<std::string>{"ovra://localhost"});
  std::vector<std::string> web = {"ovra://localhost"};
  for (const auto& e : expected_web_entries()) {
    // The first entry has no address and is skipped. The program's own origin plus the seven
    // patterns make eight values, in the same order as the permission entries.
    if (e.remote_url) web.push_back(*e.remote_url);
  }
  EXPECT_EQ(bridge_allowlist("main"), web);
  EXPECT_EQ(bridge_allowlist("login"), web);
  // A window that no capability names gets an empty list, without even the program's own origin.
  EXPECT_TRUE(bridge_allowlist("other").empty());
}

// An address must fit one of the opener's four patterns, so whatever they leave out is refused
// without being listed anywhere: local files, scripts, bare paths and network shares. Mail and
// phone addresses have no slashes after the scheme, and their patterns have none either.
TEST(OpenerScope, SchemesItMayOpen) {
  EXPECT_TRUE(opener_allows("https://example.org/a"));
  EXPECT_TRUE(opener_allows("http://example.org"));
  EXPECT_TRUE(opener_allows("mailto:a@example.org"));
  EXPECT_TRUE(opener_allows("tel:+4912345"));
  EXPECT_FALSE(opener_allows("file:///etc/passwd"));
  EXPECT_FALSE(opener_allows("javascript:alert(1)"));
  EXPECT_FALSE(opener_allows("/home/user"));
  EXPECT_FALSE(opener_allows("smb://server/share"));
}

}  // namespace
}  // namespace app::acl
