// Keeps the installed program current: 30 seconds after start and then 6 hours after each check
// ended, asks the update host for a newer release, asks the user in a German dialog, and on
// consent downloads, verifies and installs it (the updater facility, app/update/). Once the new
// version has started, the program ends; when anything fails, the error is logged, an install the
// user agreed to is reported to the user, and the program keeps running.
//
// Thread safety: `check_and_prompt` blocks its thread (network, the dialog on the main thread)
// and must not run on the main thread; the loop runs on a thread of its own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/base/periodic.h"
#include "shell/app.h"
#include "update/facility.h"

namespace app::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckPeriod{21'600};

// The dialog's text for an offer of `version` while `current` runs.
std::string dialog_message(std::string_view version, std::string_view current);

struct Hooks {
  // Asks the user (true: "Installieren"); default: the shell's message dialog.
  std::function<bool(const update::Offer& offer)> ask;
  // Tells the user that an agreed install failed; default: an error dialog.
  std::function<void(const update::Offer& offer, const std::string& error)> report_failure;
  // Starts the new program; default: `update::spawn_program`, telling it which process it
  // replaces.
  update::Launcher launch;
  // Ends this program once the new version runs; default: `app.exit(0)`.
  std::function<void()> exit_program;
};

// The updater facility's configuration for this build (endpoint, key and version from the
// generated context; the running program from /proc/self/exe).
update::Config build_config();

// One check: no update, declined, or installed. An error is the facility's text.
std::expected<void, std::string> check_and_prompt(shell::Application& app,
                                                  const update::Config& config,
                                                  const Hooks& hooks = {});

// Runs `check_and_prompt` after `first_delay` and then `period` after each check ended, logging
// failures; until the returned task is destroyed.
PeriodicTask start_run_loop(shell::Application& app, update::Config config,
                            std::chrono::milliseconds first_delay = kFirstCheckDelay,
                            std::chrono::milliseconds period = kCheckPeriod, Hooks hooks = {});

}  // namespace app::updater
