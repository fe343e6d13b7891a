/*
 * Sends an event with its JSON payload to the windows of an app: emit() goes through them all and
 * drops their errors, emit_to() finds one by label and returns its error.
 */
#include "shell/events.h"

#include "shell/app.h"

namespace shell {

void emit(Application& app, std::string_view event, const nlohmann::json& payload) {
  for (auto& w : app.windows()) (void)w->emit(event, payload);
}

std::expected<void, std::string> emit_to(Application& app, std::string_view label,
                                         std::string_view event, const nlohmann::json& payload) {
  auto w = app.window(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  return w->emit(event, payload);
}

}  // namespace shell
