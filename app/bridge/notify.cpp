// The web app's notifications, their permission state and share (clipboard route).
#include <utility>

#include "app/base/product.h"
#include "app/bridge/bridge.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/tray/windows_notify.h"
#include "app/windows/main_windows.h"
#include "ovra_core/log.h"
#include "shell/app.h"
#include "shell/clipboard.h"
#include "shell/notifications.h"

namespace app::bridge {
namespace {

using Json = nlohmann::ordered_json;

constexpr ovra_core::log::Logger kLog("ZeltoConnect::bridge");
constexpr std::string_view kNoShell = "the desktop shell is not available";

// True when the text has at least one character that is not white space: " \n" does not count, "
// a" does. The value itself is not trimmed.
bool counts(const std::optional<std::string>& value) {
  if (!value) return false;
  return value->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

// An absent method or error leaves its key out of the object instead of setting it to null.
Json share_result(bool success, std::optional<std::string_view> method,
                  std::optional<std::string> error) {
  Json j = Json::object();
  j["success"] = success;
  if (method) j["method"] = *method;
  if (error) j["error"] = std::move(*error);
  return j;
}

// Without a package name the answer is "granted" outright. The query and the request command both
// return this, so a page gets its answer in the same form from either.
CommandResult permission() {
  if (!windows_cfapi::package_full_name()) return Json("granted");
  return Json(std::string(windows_notify::toast_permission()));
}

}  // namespace

// A click may arrive off the main thread or after the application is gone: the window work is
// posted to the main thread, and without an application the click is dropped.
void on_toast_activated(std::optional<std::string> url) {
  auto app = windows_notify::app_handle();
  if (!app) return;
  std::weak_ptr<shell::Application> weak = app;
  // The queued job holds the application weakly, so a click still waiting does not prolong its
  // life.
  app->run_on_main([weak, url = std::move(url)]() mutable {
    if (auto strong = weak.lock()) main::show_main_window_at(*strong, std::move(url));
  });
}

// The click handler owns the address and passes on a copy, so a second click still finds it.
CommandResult bridge_show_notification(const CommandContext& ctx, std::string title,
                                       std::string body, std::optional<std::string> url) {
  if (!ctx.app) return std::unexpected(std::string(kNoShell));
  // The notification server takes the body as markup: the shell escapes it, so a page cannot add
  // links or formatting. The title is plain text by the protocol.
  shell::notifications::Notification n{
      .title = std::move(title),
      .body = std::move(body),
      .on_click = [url = std::move(url)] { on_toast_activated(url); },
  };
  if (auto shown = shell::notifications::show(*ctx.app, std::move(n)); !shown) {
    return std::unexpected(shown.error());
  }
  return true;
}

CommandResult bridge_notification_permission(const CommandContext&) { return permission(); }

CommandResult bridge_request_notification_permission(const CommandContext&) { return permission(); }

// Tries the share sheet first and the clipboard second. Failures come back as an object with
// success false, so the page's promise resolves either way.
CommandResult bridge_share(const CommandContext& ctx, std::optional<std::string> url,
                           std::optional<std::string> text, std::optional<std::string> title) {
  const bool has_link = counts(url);
  const bool has_text = counts(text);
  if (!has_link && !has_text) return share_result(false, std::nullopt, "No content");
  // Only a missing title falls back to the product name; an empty one stays empty.
  const std::string heading = title ? *title : std::string(product::kName);
  const std::string link = has_link ? *url : std::string();
  const std::string words = has_text ? *text : std::string();

  // The sheet is tried only while the main or the login window exists; otherwise the clipboard is
  // used at once.
  bool anchored = ctx.app && (ctx.app->window(main::kMainWindow) != nullptr ||
                              ctx.app->window(main::kLoginWindow) != nullptr);
  if (anchored) {
    if (auto sheet = windows_notify::show_share_sheet(heading, link, words); sheet) {
      return share_result(true, "share_sheet", std::nullopt);
    } else {
      kLog.debug("share sheet unavailable, using clipboard: " + sheet.error());
    }
  }
  if (!ctx.app) return share_result(false, std::nullopt, std::string(kNoShell));
  // With both parts the text comes first and the link on the next line. `words` alone is reached
  // only when there is no link, and the check at the top ensures it then has content.
  std::string clip = has_link && has_text ? words + "\n" + link : has_link ? link : words;
  if (auto written = shell::clipboard::write_text(*ctx.app, clip); !written) {
    return share_result(false, std::nullopt, written.error());
  }
  // The content is already on the clipboard here, so a notification that cannot be shown does not
  // change the result.
  shell::notifications::Notification n{
      .title = heading,
      .body = has_link ? "Link in die Zwischenablage kopiert" : "In die Zwischenablage kopiert",
      .on_click = {},
  };
  (void)shell::notifications::show(*ctx.app, std::move(n));
  return share_result(true, "clipboard", std::nullopt);
}

}  // namespace app::bridge
