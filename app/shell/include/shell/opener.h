// Hands URLs and paths to the desktop: the user's browser, mail program or file manager. Nothing
// goes through a shell; URIs are passed to GIO and D-Bus as values.
//
// Thread safety: callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::opener {

// Opens an http, https, mailto or tel URL with the default handler; other schemes are refused
// with "URL scheme not allowed: <scheme>".
std::expected<void, std::string> open_url(std::string_view url);

// Opens a file or folder with its default application (a folder in the file manager).
std::expected<void, std::string> open_path(const std::filesystem::path& path);

// Shows `path` selected in its folder (org.freedesktop.FileManager1.ShowItems); without a file
// manager service, opens the containing folder instead.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace shell::opener
