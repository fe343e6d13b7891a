/*
 * Answers status, pause and resume for whichever engine is active at the moment of the call. Each
 * command first refuses a missing application state, then works on its own copy of the engine
 * handle. Pause and resume end with a tray refresh.
 */
#include "app/commands/status.h"

#include "app/commands/tray_refresh.h"
#include "ovra_sync/status.h"

namespace app::commands {
namespace {

// What the settings window sees while no account's engine runs: unlike a fresh engine, not
// signed in.
ovra_sync::EngineStatus no_engine_status() {
  ovra_sync::EngineStatus status;
  status.auth_ok = false;
  return status;
}

}  // namespace

std::optional<ovra_sync::Engine> active_runtime(AppContext& app) {
  return app.active_engine.copy();
}

CommandResult get_status(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  std::optional<ovra_sync::Engine> engine = active_runtime(app);
  const ovra_sync::EngineStatus status =
      engine ? ovra_sync::engine::status_snapshot(*engine) : no_engine_status();
  // The snapshot is a value of its own, so the engine copy is released before the JSON is built.
  engine.reset();
  return ovra_sync::to_json(status);
}

CommandResult pause_sync(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  // Without an active engine the pause is skipped, yet the tray is still refreshed and the answer
  // is still null.
  if (auto engine = active_runtime(app)) ovra_sync::engine::pause(*engine);
  tray::refresh();
  return nullptr;
}

CommandResult resume_sync(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  AppContext& app = *ctx.state;
  if (auto engine = active_runtime(app)) ovra_sync::engine::resume(*engine);
  tray::refresh();
  return nullptr;
}

}  // namespace app::commands
