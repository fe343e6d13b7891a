/*
 * Looks for a newer version, asks the user, installs it and then ends this program so that the new
 * one can take over. start_run_loop calls check_and_prompt on a timer, and that function goes
 * through check, question, install and exit in order, leaving at the first step that fails or is
 * declined. Each empty hook stands for the real dialog, process start or application exit. No
 * answer is remembered between runs, so a deferred update is asked about again when a later check
 * still offers it.
 */
#include "app/tray/updater.h"

#include <unistd.h>

#include "app/base/product.h"
#include "app/permissions/generated_context.h"
#include "ovra_core/log.h"
#include "shell/dialogs.h"

namespace app::updater {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::updater");

bool ask_with_dialog(shell::Application& app, const update::Offer& offer) {
  shell::dialogs::MessageOptions options;
  options.kind = shell::dialogs::MessageOptions::Kind::kInfo;
  options.title = "Update verfügbar";
  options.text = dialog_message(offer.version, offer.current_version);
  options.ok_label = "Installieren";
  options.cancel_label = "Später";
  // A dialog that cannot be shown counts as "Später".
  return shell::dialogs::message(app, options).value_or(false);
}

// The dialog's own result is ignored, because check_and_prompt returns the install error to its
// caller either way.
void report_with_dialog(shell::Application& app, const update::Offer& offer,
                        const std::string& error) {
  shell::dialogs::MessageOptions options;
  options.kind = shell::dialogs::MessageOptions::Kind::kError;
  options.title = "Update fehlgeschlagen";
  options.text = std::string(product::kName) + " " + offer.version +
                 " konnte nicht installiert werden. Die installierte Version " +
                 offer.current_version + " läuft weiter.\n" + error;
  (void)shell::dialogs::message(app, options);
}

}  // namespace

std::string dialog_message(std::string_view version, std::string_view current) {
  return std::string(product::kName) + " " + std::string(version) +
         " ist verfügbar (installiert: " + std::string(current) +
         ").\nJetzt herunterladen und installieren?";
}

update::Config build_config() {
  // Built once, on the first call, and without assets, since just the update endpoint and key are
  // read from it.
  static const main::GeneratedContext context = main::build_context({});
  update::Config config;
  config.endpoint = context.update_endpoint();
  config.public_key = context.update_public_key();
  config.current_version = std::string(product::kVersion);
  config.relative_program = "bin/zelto-connect";
  return config;
}

// Having no update and choosing to wait both count as success. Failures to set up or check are
// returned without a dialog; a failed install is also reported to the user, who had agreed to it
// and expects a result.
std::expected<void, std::string> check_and_prompt(shell::Application& app,
                                                  const update::Config& config,
                                                  const Hooks& hooks) {
  auto updater = update::Updater::create(config);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  // Two layers: the outer one carries a failed check, the inner one is empty when the check worked
  // but found nothing.
  if (!offer->has_value()) {
    kLog.debug("no update available");
    return {};
  }
  const update::Offer& o = **offer;
  kLog.info("update available", {{"version", o.version}});
  bool install = hooks.ask ? hooks.ask(o) : ask_with_dialog(app, o);
  if (!install) {
    kLog.info("update deferred by user", {{"version", o.version}});
    return {};
  }
  update::Launcher launch = hooks.launch;
  if (!launch) {
    // The pid is read in the old process: if that is 4711, the new program receives
    // OVRA_REPLACES_PID=4711.
    launch = [](const std::filesystem::path& program) {
      // The new program waits for this one to end before it takes the single-instance lock.
      return update::spawn_program(program, {"OVRA_REPLACES_PID=" + std::to_string(::getpid())});
    };
  }
  auto installed = updater->download_and_install(
      o,
      [](uint64_t chunk, std::optional<uint64_t> total) {
        kLog.debug("update download progress",
                   {{"chunk", chunk},
                    total ? ovra_core::log::Field("total", *total)
                          : ovra_core::log::Field::display("total", "None")});
      },
      [] { kLog.info("update download finished"); }, launch);
  // Returning here skips the exit below, so the running version stays up when the install fails.
  if (!installed) {
    if (hooks.report_failure) {
      hooks.report_failure(o, installed.error());
    } else {
      report_with_dialog(app, o, installed.error());
    }
    return std::unexpected(installed.error());
  }
  kLog.info("update installed", {{"version", o.version}});
  // The new version runs: this one makes way for it.
  if (hooks.exit_program) {
    hooks.exit_program();
  } else {
    app.exit(0);
  }
  return {};
}

PeriodicTask start_run_loop(shell::Application& app, update::Config config,
                            std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                            Hooks hooks) {
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  return PeriodicTask(
      first_delay, period, [weak, config = std::move(config), hooks = std::move(hooks)] {
        // The strong pointer is held for the whole check, so the application cannot be destroyed
        // while a dialog or download is using it; once it is gone, later ticks do nothing.
        auto a = weak.lock();
        if (!a) return;
        if (auto r = check_and_prompt(*a, config, hooks); !r) {
          kLog.warn("update check failed; retrying next cycle", {{"error", r.error()}});
        }
      });
}

}  // namespace app::updater
