/*
 * Keeps a weak reference to the application, answers the notification permission query and builds
 * escaped toast XML. The reference sits in one process-wide slot behind a mutex, which `init`
 * fills and `app_handle` reads. Package identity changes what is logged and which error the share
 * call returns, while the permission reads "granted" either way.
 */
#include "app/tray/windows_notify.h"

#include <mutex>

#include "app/cloud_files/windows_cfapi.h"
#include "ovra_core/log.h"

namespace app::windows_notify {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::windows_notify");

struct Handle {
  std::mutex mutex;
  std::weak_ptr<shell::Application> app;
};
// Built on the first call, which the language makes safe when several threads arrive together.
Handle& handle() {
  static Handle h;
  return h;
}

// Resumes after the inserted text, so the "&" inside a fresh "&amp;" is not matched again. `from`
// must not be empty: it would match everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

void init(shell::Application& app) {
  {
    // The first application wins while it lives; one made after it is gone takes its place.
    std::lock_guard lock(handle().mutex);
    // A slot that was never filled also counts as expired, so this covers the first call too.
    if (handle().app.expired()) handle().app = app.shared_from_this();
  }
  if (windows_cfapi::package_full_name()) {
    kLog.info("WinRT toasts active — notifications are clickable");
  } else {
    kLog.info(
        "no package identity — falling back to the notification plugin, clicks and permission "
        "state unavailable");
  }
}

std::shared_ptr<shell::Application> app_handle() {
  std::lock_guard lock(handle().mutex);
  // The caller gets a shared reference, which keeps the application alive while it is held.
  return handle().app.lock();
}

std::string_view toast_permission() {
  if (!windows_cfapi::package_full_name()) return "granted";
  // A packaged process would ask the toast platform for its setting; this desktop has none.
  kLog.debug("toast setting unreadable: no toast platform on this system");
  return "granted";
}

std::string xml_escape(std::string_view text) {
  std::string out(text);
  // Must come first: after "<" became "&lt;", this step would turn it into "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string toast_xml(std::string_view title, std::string_view body) {
  return "<toast activationType=\"foreground\"><visual><binding "
         "template=\"ToastGeneric\">\n<text>" +
         xml_escape(title) + "</text><text>" + xml_escape(body) +
         "</text>\n</binding></visual></toast>";
}

std::expected<void, std::string> show_share_sheet(std::string_view, std::string_view,
                                                  std::string_view) {
  if (!windows_cfapi::package_full_name()) {
    return std::unexpected(
        std::string("no package identity \u2014 the share flyout would not render"));
  }
  return std::unexpected(std::string("no share flyout on this system"));
}

}  // namespace app::windows_notify
