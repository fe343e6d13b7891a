/*
 * Offers pages a single plugin command, the file or folder chooser. A call's options are decoded
 * from JSON, copied with defaults into the dialog's own options, and the chosen paths go back as
 * JSON.
 */
#include "app/commands/plugins.h"

#include "shell/dialogs.h"

namespace app::commands {
namespace {

constexpr Entry kPlugins[] = {
    command<&dialog_open>("plugin:dialog|open", Mode::kTask, "options"),
};

}  // namespace

void decode_json(ovra_core::json::Reader& r, OpenDialogOptions& v) {
  namespace json = ovra_core::json;
  json::record(
      r, "OpenDialogOptions",
      {json::optional("title", v.title), json::optional("directory", v.directory),
       json::optional("multiple", v.multiple), json::optional("defaultPath", v.default_path)});
}

CommandResult dialog_open(const CommandContext& ctx, std::optional<OpenDialogOptions> options) {
  if (ctx.app == nullptr) return std::unexpected(std::string("no application"));
  OpenDialogOptions o = options.value_or(OpenDialogOptions{});
  shell::dialogs::OpenOptions open;
  open.title = o.title.value_or("");
  open.directory = o.directory.value_or(false);
  open.multiple = o.multiple.value_or(false);
  if (o.default_path) open.start_dir = *o.default_path;
  open.parent_label = ctx.window_label;
  auto chosen = shell::dialogs::open(*ctx.app, open);
  if (!chosen) return std::unexpected(chosen.error());
  // A cancelled dialog arrives as an empty list, so this check must come before `front()` is
  // called below.
  if (chosen->empty()) return nullptr;
  // The reply's shape follows the request, not the count: with `multiple` set, one chosen file
  // still comes back as an array of one.
  if (!open.multiple) return chosen->front().string();
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (const auto& p : *chosen) paths.push_back(p.string());
  return paths;
}

std::span<const Entry> plugin_table() { return kPlugins; }

}  // namespace app::commands
