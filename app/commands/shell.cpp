/*
 * Hands the sync folder or a web address to the desktop's opener and turns its result into a
 * command answer: null on success, the error text otherwise. An address reaches the opener only
 * after its scheme has passed a fixed list. Nothing is kept between calls.
 */
#include "app/commands/shell.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "app/commands/status.h"
#include "shell/opener.h"

namespace app::commands {
namespace {

constexpr std::array<std::string_view, 3> kExternalSchemes = {"http", "https", "mailto"};

bool is_scheme_char(char c, bool first) {
  // The cast matters because the cctype functions are undefined for negative char values, which
  // non-ASCII bytes can give.
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u) != 0) return true;
  return !first && (std::isdigit(u) != 0 || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::expected<std::string, std::string> allowed_external_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("not a URL");
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::unexpected("not a URL");
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  if (std::ranges::find(kExternalSchemes, scheme) == kExternalSchemes.end()) {
    return std::unexpected("URL scheme not allowed: " + scheme);
  }
  return scheme;
}

CommandResult open_sync_folder(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  const std::filesystem::path root =
      ctx.state->settings.read([](const settings::Settings& s) { return s.sync_root; });
  // A failure here shows as the opener's error for the missing folder.
  std::error_code ec;
  // The error_code overload reports file system failures through ec instead of throwing; an empty
  // root is not created.
  if (!root.empty()) std::filesystem::create_directories(root, ec);
  auto opened = shell::opener::open_path(root);
  if (!opened) return std::unexpected(opened.error());
  return nullptr;
}

CommandResult open_external(const CommandContext& /*ctx*/, const std::string& url) {
  auto scheme = allowed_external_scheme(url);
  if (!scheme) return std::unexpected(scheme.error());
  auto opened = shell::opener::open_url(url);
  if (!opened) return std::unexpected(opened.error());
  return nullptr;
}

}  // namespace app::commands
