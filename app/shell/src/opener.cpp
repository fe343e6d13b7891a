/*
 * Opens URLs and files with the desktop's default handlers and shows a file in the file manager.
 * Input is checked first, by scheme for a URL and by existence for a path; then a URI goes to GIO.
 * Failures come back as text.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include <string>

#include "gobject_ptr.h"
#include "url_parts.h"

namespace shell::opener {
namespace {

// Frees the error it is given, so the caller's pointer must not be used afterwards.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected("cannot open " + uri + ": " + take_error(error));
  }
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  return uri.get();
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view url) {
  auto sep = url.find(':');
  // Without a colon the scheme is empty, which the list below refuses.
  std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    return std::unexpected("URL scheme not allowed: " + scheme);
  }
  std::string text(url);
  // Web URLs must also parse; for mailto and tel the scheme alone is checked.
  if ((scheme == "http" || scheme == "https") && !parse_url(text)) {
    return std::unexpected("not a valid URL: " + text);
  }
  return launch_uri(text);
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected("no such path: " + path.string());
  return launch_uri(file_uri(std::filesystem::absolute(path, ec)));
}

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected("no such path: " + path.string());
  // A bare "notes.txt" has an empty parent_path(), so the fallback below needs the absolute path.
  auto absolute = std::filesystem::absolute(path, ec);
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    std::string uri = file_uri(absolute);
    const char* uris[] = {uri.c_str(), nullptr};
    // "^as" reads the NULL-terminated array. The call blocks this thread for up to 5000 ms before
    // the fallback is tried.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Reached with no bus or with a failed call; the error is freed because the fallback reports its
  // own.
  g_clear_error(&error);
  // No file manager service: show the containing folder.
  return launch_uri(file_uri(absolute.parent_path()));
}

}  // namespace shell::opener
