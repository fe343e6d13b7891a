// The release manifest "latest.json" of the update host: `version`, `notes`, `pub_date`, and
// either `platforms` (keyed by target, each with `url`, `signature` and optionally `size`) or a
// top-level `url`, `signature` and `size`. The artefact's address must be an https address; `size`,
// when given, is the most the artefact's download may hold, in bytes.
//
// Thread safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace update {

// This build's key in a manifest's `platforms`.
inline constexpr std::string_view kTarget = "linux-x86_64";

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::optional<uint64_t> size;
};

// The release for `target`; an error names what is missing or malformed.
std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view target);

}  // namespace update
