// What a release signature vouches for besides the artefact's bytes: the release's version and the
// target it was built for. Both travel in the signature's trusted comment, which the signature
// covers, in one fixed form:
//
//   version:<version><TAB>target:<target>
//
// (for example "version:0.4.0\ttarget:linux-x86_64"), nothing before, between or after. A manifest
// can then not pass an old signed build off under a new version number, nor one target's build
// off as another's.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace update {

struct SignedRelease {
  std::string version;
  std::string target;
};

// The trusted comment that signs `version` for `target`.
std::string release_comment(std::string_view version, std::string_view target);

// The version and target of a trusted comment in the fixed form; an error for any other text.
std::expected<SignedRelease, std::string> parse_release_comment(std::string_view comment);

}  // namespace update
