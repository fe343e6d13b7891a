// File, folder and message dialogs (GTK).
//
// Thread safety: callable from any thread. The dialog runs on the main thread; the caller waits
// for the user's answer (on the main thread the dialog runs modally in place).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class Application;
}

namespace shell::dialogs {

struct FileFilter {
  std::string name;                   // "Images"
  std::vector<std::string> patterns;  // "*.png", "*.jpg"
};

struct OpenOptions {
  std::string title;
  bool directory = false;  // pick folders instead of files
  bool multiple = false;
  std::filesystem::path start_dir;  // empty: the toolkit's choice
  std::vector<FileFilter> filters;
  std::string parent_label;  // the window the dialog belongs to; empty: none
};

struct SaveOptions {
  std::string title;
  std::filesystem::path start_dir;
  std::string file_name;  // suggested name
  std::vector<FileFilter> filters;
  std::string parent_label;
};

struct MessageOptions {
  std::string title;
  std::string text;
  std::string ok_label = "OK";
  std::string cancel_label;  // empty: a one-button dialog
  enum class Kind { kInfo, kWarning, kError } kind = Kind::kInfo;
  std::string parent_label;
};

// The chosen paths; empty when the user cancelled.
std::expected<std::vector<std::filesystem::path>, std::string> open(Application& app,
                                                                    const OpenOptions& options);
// The chosen path; nullopt when the user cancelled.
std::expected<std::optional<std::filesystem::path>, std::string> save(Application& app,
                                                                      const SaveOptions& options);
// True when the user chose the OK button; false for cancel or closing the dialog.
std::expected<bool, std::string> message(Application& app, const MessageOptions& options);

}  // namespace shell::dialogs
