/*
 * Builds one configuration value from compile-time constants plus the caller's asset table, then
 * turns its window records into real windows. build_context stores the records, the updater
 * section as JSON and an icon drawn in memory; the accessors read those entries back without
 * checks, so they need a context that build_context made. create_declared_windows converts each
 * record to shell options and adds the allowlist for its label.
 */
#include "app/permissions/generated_context.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/base/domains.h"
#include "app/base/product.h"

namespace app::main {
namespace {

// The base64 text of the updater's minisign public-key file (key id 156929342A3202AF). The
// matching secret key stays with the release signing; tools/minisign-keygen makes new pairs.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTU2OTI5MzQyQTMyMDJBRgpSV1N2QWpJcU5DbHBG"
    "U2JwTXplVVpPUVFEWEVCbnljM2IrYzBGQ3RQNmIwTmZybmdMK3lGWDg2cQo=";

// The corner radius 48, ring radius 64 and ring half-width 18 used below are plain pixel counts
// that do not scale with this size.
constexpr uint32_t kIconSize = 256;

// The default window icon, drawn rather than stored: a rounded blue square with a white ring,
// edges smoothed over one pixel.
Icon draw_default_icon() {
  Icon icon{kIconSize, kIconSize, std::vector<uint8_t>(kIconSize * kIconSize * 4, 0)};
  const double size = kIconSize, radius = 48, centre = size / 2;
  // Turns a signed distance into an opacity: 0.5 or more inside gives 1, exactly on the edge gives
  // 0.5, and 0.5 or more outside gives 0.
  auto coverage = [](double distance_inside) {
    return std::clamp(distance_inside + 0.5, 0.0, 1.0);
  };
  for (uint32_t y = 0; y < kIconSize; ++y) {
    for (uint32_t x = 0; x < kIconSize; ++x) {
      // Sampling at pixel centres keeps the picture symmetric: columns 0 and 255 both lie 127.5
      // from the centre at 128.
      const double px = x + 0.5, py = y + 0.5;
      // Signed distance to the rounded square (positive inside).
      const double qx = std::max(std::abs(px - centre) - (centre - radius), 0.0);
      const double qy = std::max(std::abs(py - centre) - (centre - radius), 0.0);
      // qx and qy are non-zero only more than 80 pixels from the centre, so only the corners
      // curve. Pixel (0, 0) has 47.5 for both, giving 48 - 67.2 = -19.2, fully transparent;
      // halfway along an edge the result is about 0.5, fully opaque.
      const double square = radius - std::hypot(qx, qy);
      const double r = std::hypot(px - centre, py - centre);
      const double ring = 18 - std::abs(r - 64);  // a ring 36 pixels wide around radius 64
      const double a = coverage(square), w = coverage(ring);
      uint8_t* p = &icon.rgba[(y * kIconSize + x) * 4];
      // Blue (37, 99, 235) blended towards white on the ring.
      p[0] = static_cast<uint8_t>(std::lround(37 + (255 - 37) * w));
      // With w at 0.5, on the ring's edge, green becomes 99 + 78 = 177. Since w stays within 0 to
      // 1, the cast cannot overflow.
      p[1] = static_cast<uint8_t>(std::lround(99 + (255 - 99) * w));
      p[2] = static_cast<uint8_t>(std::lround(235 + (255 - 235) * w));
      // Alpha is kept apart from the colour, which is not multiplied by it.
      p[3] = static_cast<uint8_t>(std::lround(255 * a));
    }
  }
  return icon;
}

DeclaredWindow settings_window_record() {
  DeclaredWindow w;
  // settings_window() searches for this exact label, and the bridge allowlist is chosen by it, so
  // a rename must reach both.
  w.label = "settings";
  w.create = true;
  w.url = "index.html";
  w.title = std::string(product::kName);
  w.width = 980;
  w.height = 760;
  w.min_width = 760;
  w.min_height = 580;
  w.center = true;
  w.visible = false;
  return w;
}

}  // namespace

// A record field reaches the shell through this conversion only if it is copied here.
shell::WindowOptions DeclaredWindow::window_options() const {
  shell::WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = title;
  o.width = width;
  o.height = height;
  o.min_width = min_width;
  o.min_height = min_height;
  o.resizable = resizable;
  o.center = center;
  o.visible = visible;
  o.focus = focus;
  return o;
}

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Separators appear only with their part: 1.2.3 with pre "rc.1" and build "5" gives
  // "1.2.3-rc.1+5", and without both just "1.2.3".
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

const DeclaredWindow& GeneratedContext::settings_window() const {
  auto it = std::ranges::find(config.windows, std::string("settings"), &DeclaredWindow::label);
  return *it;  // always declared (build_context)
}

std::string GeneratedContext::update_endpoint() const {
  // Reads the first endpoint only; at() throws if a key or the element is missing.
  return config.plugins.at("updater").at("endpoints").at(0).get<std::string>();
}

std::string GeneratedContext::update_public_key() const {
  return config.plugins.at("updater").at("pubkey").get<std::string>();
}

std::expected<void, std::string> create_declared_windows(shell::Application& app,
                                                         const GeneratedContext& ctx) {
  for (const DeclaredWindow& w : ctx.config.windows) {
    if (!w.create) continue;
    shell::WindowOptions options = w.window_options();
    // window_options() leaves the allowlist unset, so it must be filled in before the options are
    // moved into create_window.
    options.bridge_allowlist = acl::bridge_allowlist(w.label);
    auto created = app.create_window(std::move(options));
    // The first failure ends the loop; windows created before it are not undone here.
    if (!created) return std::unexpected("window " + w.label + ": " + created.error());
  }
  return {};
}

GeneratedContext build_context(shell::AssetTable assets) {
  GeneratedContext ctx;
  AppConfiguration& c = ctx.config;
  c.product_name = std::string(product::kName);
  c.main_binary_name = std::string(product::kName);
  c.version = std::string(product::kVersion);
  c.identifier = std::string(product::kIdentifier);
  c.windows = {settings_window_record()};
  c.tray_icon = false;
  c.with_global_api = true;
  // The local origin's responses carry the shell's policy; nothing of the file system is served.
  c.security.csp = std::string(assets.csp);
  c.build.dev_url = "http://localhost:5173/";
  c.build.frontend_dist = "app/ui/dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins = nlohmann::ordered_json::object();
  // Stored as an array even for one endpoint, because update_endpoint() reads element 0.
  c.plugins["updater"]["endpoints"] = nlohmann::ordered_json::array({domains::kUpdateEndpoint});
  c.plugins["updater"]["pubkey"] = kUpdaterPublicKey;

  ctx.assets = assets;
  ctx.default_window_icon = draw_default_icon();
  // The version numbers are literals here while c.version comes from product::kVersion, so a
  // version change must touch both.
  ctx.package_info = {std::string(product::kName), SemVer{0, 3, 0, {}, {}}, "",
                      std::string(product::kDescription), std::string(product::kPackageName)};
  ctx.global_scripts = {"core",   "autostart",    "clipboard-manager",
                        "dialog", "notification", "opener",
                        "shell",  "updater"};
  // Points at the shared list instead of copying it, so copies of the context refer to the same
  // list.
  ctx.permissions = &acl::command_permission_list();
  return ctx;
}

}  // namespace app::main
