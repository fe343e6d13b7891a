// Start at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<app_id>.desktop (default ~/.config/autostart), whose Exec line
// starts the executable with no arguments.
//
// Thread safety: callable from any thread; calls for the same app_id must not overlap.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::autostart {

struct Entry {
  std::string app_id;                // file name stem
  std::string name;                  // Name= line
  std::filesystem::path executable;  // absolute
};

std::filesystem::path entry_path(std::string_view app_id);

// Writes the entry (atomically, replacing an older one).
std::expected<void, std::string> enable(const Entry& entry);
// Removes the entry; absent is fine.
std::expected<void, std::string> disable(std::string_view app_id);
bool is_enabled(std::string_view app_id);

}  // namespace shell::autostart
