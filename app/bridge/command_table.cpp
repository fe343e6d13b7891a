// The fifty commands. A command's entry names its function and the JSON keys of its parameters in
// parameter order; commands not written yet stand in as `not_implemented` with the types their
// arguments will have.

#include "app/bridge/command_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/commands/accounts.h"
#include "app/commands/activity.h"
#include "app/commands/conflicts.h"
#include "app/commands/diagnostics.h"
#include "app/commands/fileprovider.h"
#include "app/commands/folders.h"
#include "app/commands/pairing.h"
#include "app/commands/provisioning.h"
#include "app/commands/reset.h"
#include "app/commands/settings.h"
#include "app/commands/shell.h"
#include "app/commands/status.h"
#include "app/settings/settings.h"
#include "ovra_api/records.h"

namespace app::commands {
namespace {

using std::optional;
using std::string;
// For commands that run on worker threads, where one may block for a long time, on a server
// request or on a dialog shown by the main thread, without holding up the user interface. A bridge
// function with this mode has to carry its window, dialog, clipboard and notification work over to
// the main thread.
constexpr Mode kTask = Mode::kTask;
// For commands that run on the main thread itself. They hold up that thread until they return, so
// a command that waits for a server, a dialog or the main thread does not belong here. The
// commands that save and clear the domain do write the settings before they return.
constexpr Mode kInline = Mode::kInline;

// The bridge functions take the context first, and it has no key: bridge_get_env takes nothing
// else and lists none, while bridge_show_notification lists title, body and url for its three
// further parameters. The types cannot reveal a wrong order: bridge_share takes url, text and
// title all as optional strings, so swapping the first two keys would still compile and put the
// link where the text belongs. The command name is a string of its own, so renaming a function in
// the code leaves the name in the table unchanged.
constexpr Entry kTable[] = {
    // Status, sync control, settings, mappings and diagnostics.
    command<&get_status>("get_status", kTask),
    command<&pause_sync>("pause_sync", kTask),
    command<&resume_sync>("resume_sync", kTask),
    command<&get_settings>("get_settings", kTask),
    command<&set_sync_root>("set_sync_root", kTask, "path"),
    command<&list_mappings>("list_mappings", kTask),
    command<&upsert_mapping>("upsert_mapping", kTask, "mapping"),
    command<&remove_mapping>("remove_mapping", kTask, "id"),
    command<&open_sync_folder>("open_sync_folder", kTask),
    command<&open_external>("open_external", kTask, "url"),
    command<&list_remote_folders>("list_remote_folders", kTask),
    command<&set_subscriptions>("set_subscriptions", kTask, "subscriptions"),
    command<&list_folder_decisions>("list_folder_decisions", kTask),
    command<&decide_folder>("decide_folder", kTask, "folderUlid", "decision"),
    command<&list_conflicts>("list_conflicts", kTask),
    command<&dismiss_conflict>("dismiss_conflict", kTask, "id"),
    command<&factory_reset>("factory_reset", kTask),
    command<&get_activity_log>("get_activity_log", kTask),
    command<&fileprovider_status>("fileprovider_status", kTask),
    command<&fileprovider_register>("fileprovider_register", kTask),
    command<&fileprovider_remove>("fileprovider_remove", kTask),
    command<&diagnostics_text>("diagnostics_text", kTask),
    command<&copy_diagnostics>("copy_diagnostics", kTask),
    command<&create_debug_archive>("create_debug_archive", kTask),

    // Accounts, pairing and provisioning.
    command<&list_accounts>("list_accounts", kTask),
    command<&switch_account>("switch_account", kTask, "id"),
    command<&remove_account>("remove_account", kTask, "id"),
    command<&pause_account>("pause_account", kTask, "id"),
    command<&resume_account>("resume_account", kTask, "id"),
    command<&logout>("logout", kTask),
    command<&add_account_login>("add_account_login", kTask),
    command<&open_web_app>("open_web_app", kTask),
    command<&pair_device>("pair_device", kTask, "code", "apiBaseUrl", "hostname", "label",
                          "newAccount"),
    command<&sync_provisioning_request>("sync_provisioning_request", kTask),
    command<&provision_from_session>("provision_from_session", kTask, "token", "deviceId",
                                     "scopes"),
    command<&web_session_heal>("web_session_heal", kTask),

    // The web app bridge.
    command<&bridge::bridge_get_env>("bridge_get_env", kInline),
    command<&bridge::bridge_save_domain>("bridge_save_domain", kInline, "domain"),
    command<&bridge::bridge_get_domain>("bridge_get_domain", kInline),
    command<&bridge::bridge_clear_domain>("bridge_clear_domain", kInline),
    command<&bridge::bridge_set_badge>("bridge_set_badge", kInline, "count"),
    command<&bridge::bridge_navigate_to>("bridge_navigate_to", kInline, "url"),
    command<&bridge::bridge_show_notification>("bridge_show_notification", kTask, "title", "body",
                                               "url"),
    command<&bridge::bridge_notification_permission>("bridge_notification_permission", kTask),
    command<&bridge::bridge_request_notification_permission>(
        "bridge_request_notification_permission", kTask),
    command<&bridge::bridge_share>("bridge_share", kTask, "url", "text", "title"),
    command<&bridge::bridge_pick_image>("bridge_pick_image", kTask, "source"),
    command<&bridge::bridge_open_external>("bridge_open_external", kTask, "url"),
    command<&bridge::bridge_passkey_create>("bridge_passkey_create", kTask, "options"),
    command<&bridge::bridge_passkey_get>("bridge_passkey_get", kTask, "options"),
};

}  // namespace

// The span views the static array without copying it, so it stays valid for the life of the
// program, and its length follows the table when an entry is added or removed.
std::span<const Entry> command_table() { return kTable; }

}  // namespace app::commands
