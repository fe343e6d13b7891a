// The plugin commands that the program's own pages call, in the table form of table.h.
//
// The permission list names many plugin commands, remote web origins included; only the ones
// listed here exist. Any other "plugin:..." name is unknown to the dispatcher and its caller gets
// "Command <name> not found", so no page can read local files or change the tray and menus
// through a plugin command that nothing in the program uses.
//
// Thread safety: the table is immutable; the commands may run on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/commands/table.h"
#include "ovra_core/json.h"

namespace app::commands {

// The `options` of "plugin:dialog|open".
struct OpenDialogOptions {
  std::optional<std::string> title;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::string> default_path;  // key "defaultPath"
};
void decode_json(ovra_core::json::Reader& r, OpenDialogOptions& v);

// "plugin:dialog|open": a file or folder chooser belonging to the calling window. Answers the
// chosen path (text), the chosen paths (array) when `multiple`, or null when the user cancelled.
CommandResult dialog_open(const CommandContext& ctx, std::optional<OpenDialogOptions> options);

std::span<const Entry> plugin_table();

}  // namespace app::commands
