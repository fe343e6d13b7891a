/*
 * Writes and reads the trusted comment that binds a signature to one version and one target, as
 * "version:0.4.0", a tab, "target:linux-x86_64". release_comment checks nothing, while
 * parse_release_comment accepts just this form.
 */
#include "update/signed_release.h"

#include "update/version.h"

namespace update {
namespace {

constexpr std::string_view kVersionKey = "version:";
constexpr std::string_view kTargetKey = "target:";

// Refuses empty text, blanks and control characters; bytes from 0x80 up pass.
bool plain_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view target) {
  std::string out(kVersionKey);
  out += version;
  out += '\t';
  out += kTargetKey;
  out += target;
  return out;
}

std::expected<SignedRelease, std::string> parse_release_comment(std::string_view comment) {
  auto refuse = [&] {
    return std::unexpected("the signature does not name a release version and target (trusted " +
                           std::string("comment \"") + std::string(comment) + "\")");
  };
  if (!comment.starts_with(kVersionKey)) return refuse();
  std::string_view rest = comment.substr(kVersionKey.size());
  const size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return refuse();
  SignedRelease r{std::string(rest.substr(0, tab)), ""};
  rest.remove_prefix(tab + 1);
  if (!rest.starts_with(kTargetKey)) return refuse();
  r.target = std::string(rest.substr(kTargetKey.size()));
  // The split is at the first tab, so a further field ends up in the target: "linux-x86_64", a tab
  // and "file:x" is refused for its tab.
  if (!plain_text(r.version) || !plain_text(r.target) || !Version::parse(r.version)) {
    return refuse();
  }
  return r;
}

}  // namespace update
