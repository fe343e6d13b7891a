#include "app/windows/bridge_script.h"

#include <array>
#include <cstdint>

#include "app/base/product.h"

namespace app::bridge::embedded {
extern const std::span<const std::uint8_t> bridge_script_js;
}  // namespace app::bridge::embedded

namespace app::bridge {
namespace {

constexpr std::string_view kHole = "%%";

}  // namespace

std::string_view script_template() {
  const auto& bytes = embedded::bridge_script_js;
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<std::string, std::string> fill_holes(std::string_view text,
                                                   std::span<const std::string_view> values) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t used = 0;
  for (;;) {
    std::size_t at = text.find(kHole);
    if (at == std::string_view::npos) break;
    if (used == values.size()) return std::unexpected(std::string("more holes than values"));
    out.append(text.substr(0, at));
    out.append(values[used++]);
    text.remove_prefix(at + kHole.size());
  }
  if (used != values.size()) return std::unexpected(std::string("fewer holes than values"));
  out.append(text);
  return out;
}

std::string filled_script() {
  const std::array<std::string_view, kScriptHoles> values = {
      "", product::kPlatform, product::kVersion, "false", product::kPlatform, product::kPlatform};
  auto filled = fill_holes(script_template(), values);
  // The template is part of the program; a unit test keeps its hole count right.
  return filled ? std::move(*filled) : std::string();
}

std::vector<shell::InitScript> web_window_init_scripts(std::vector<std::string> allowlist) {
  // An empty list would mean every page; no page is meant then.
  if (allowlist.empty()) return {};
  return {shell::InitScript{.source = filled_script(), .allowlist = std::move(allowlist)}};
}

}  // namespace app::bridge
