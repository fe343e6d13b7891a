/*
 * Turns start at login on or off for an application by writing or removing a desktop entry in the
 * user's autostart folder. The entry file is the only state: enable writes it, disable removes it,
 * and is_enabled looks for it on each call. All three check the application id before entry_path
 * turns it into a file name.
 */
#include "shell/autostart.h"

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace shell::autostart {
namespace {

// Desktop-entry Exec quoting: the path in double quotes, with the characters that stay special
// inside them escaped; "%" doubled so it is no field code.
std::string quote_exec(const std::string& path) {
  // For example, /opt/50% becomes "/opt/50%%" with the quotes included.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// A value of a desktop-entry key: one line, with the escapes the format defines.
std::string entry_value(std::string_view text) {
  // A raw line break in a name would end the value and start a new key, so it is written as a
  // backslash and a letter.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The id becomes a file name, so a slash is refused and the entry cannot land in another folder. A
// leading dot, which would hide the file, is refused too.
bool valid_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path entry_path(std::string_view app_id) {
  // g_get_user_config_dir caches its answer; the variable is read here so that a changed
  // environment (tests) is seen.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config.
  std::filesystem::path dir = (config != nullptr && config[0] == '/')
                                  ? std::filesystem::path(config)
                                  : std::filesystem::path(g_get_home_dir()) / ".config";
  return dir / "autostart" / (std::string(app_id) + ".desktop");
}

std::expected<void, std::string> enable(const Entry& entry) {
  if (!valid_id(entry.app_id)) return std::unexpected("invalid application id: " + entry.app_id);
  if (!entry.executable.is_absolute()) {
    return std::unexpected("executable path is not absolute: " + entry.executable.string());
  }
  auto path = entry_path(entry.app_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::string text =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_value(entry.name) +
      "\nExec=" + quote_exec(entry.executable.string()) +
      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // The text goes to a neighbouring file first and is then renamed over the entry, so a failed
  // write leaves an existing entry as it was.
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected("cannot write " + path.string());
  }
  return {};
}

std::expected<void, std::string> disable(std::string_view app_id) {
  if (!valid_id(app_id)) return std::unexpected("invalid application id: " + std::string(app_id));
  std::error_code ec;
  // Removing an entry that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(app_id), ec);
  if (ec)
    return std::unexpected("cannot remove " + entry_path(app_id).string() + ": " + ec.message());
  return {};
}

bool is_enabled(std::string_view app_id) {
  if (!valid_id(app_id)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path(app_id), ec);
}

}  // namespace shell::autostart
