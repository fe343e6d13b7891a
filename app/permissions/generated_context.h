// The application's fixed configuration, assembled once at start-up: product identity, the one
// window the shell creates by itself ("settings"), the updater's endpoint and verification key,
// the local origin's files, the default window icon, the package information and the command
// permission list. Nothing in it is read from outside or changes while the program runs.
//
// Thread safety: `build_context` is pure; a `GeneratedContext` is immutable after it is built and
// may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/permissions/acl.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/window.h"

namespace app::main {

// The window the shell creates at start-up.
struct DeclaredWindow {
  std::string label;
  bool create = true;
  std::string url;  // a path of the local origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;  // none: no maximum
  bool center = false;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, focus = true, fullscreen = false, maximized = false;
  bool always_on_top = false, skip_taskbar = false, transparent = false;
  bool devtools = false;

  // The shell's options for creating this window (no bridge allowlist: the program adds it).
  shell::WindowOptions window_options() const;
};

struct SecurityConfig {
  // The Content-Security-Policy of every local-origin response.
  std::string csp;
  // The local origin serves only the embedded files: no path of the file system is reachable.
  std::vector<std::string> asset_protocol_scope;
};

struct BuildConfig {
  std::string dev_url;        // what a development build may load instead of the embedded files
  std::string frontend_dist;  // where the embedded files come from when the program is built
};

struct AppConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<DeclaredWindow> windows;
  bool tray_icon = false;       // the tray is built in code
  bool with_global_api = true;  // the plugins' global script objects are on
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  // Plugin configuration sections by plugin name; only "updater" has one.
  nlohmann::ordered_json plugins;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
  // "major.minor.patch[-pre][+build]"
  std::string text() const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image, 8 bits per channel, rows top to bottom.
struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct GeneratedContext {
  AppConfiguration config;
  shell::AssetTable assets;
  Icon default_window_icon;
  PackageInfo package_info;
  // The plugins whose global script object every page gets, in this order.
  std::vector<std::string> global_scripts;
  const acl::CommandPermissionList* permissions = nullptr;  // the program's list

  // Readers of single values.
  const DeclaredWindow& settings_window() const;
  std::string update_endpoint() const;
  std::string update_public_key() const;
};

// Everything above for this build, with the local origin's files `assets`.
GeneratedContext build_context(shell::AssetTable assets);

// Creates every declared window marked `create`, with the bridge allowlist of its label
// (acl::bridge_allowlist). Start-up calls it once the application runs.
std::expected<void, std::string> create_declared_windows(shell::Application& app,
                                                         const GeneratedContext& ctx);

}  // namespace app::main
