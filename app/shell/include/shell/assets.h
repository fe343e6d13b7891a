// The local origin's files: the embedded web UI, generated at build time from app/ui/dist into a
// table in the program image. Nothing is read from disk at run time.
//
// Pages of the local origin have URLs "ovra://localhost/<path>"; `is_local_url` recognises them.
// Every response of the local origin carries the table's Content-Security-Policy.
//
// Thread safety: the tables are immutable; everything here may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kLocalScheme = "ovra";
inline constexpr std::string_view kLocalOrigin = "ovra://localhost";

// What every response of the local origin carries unless the table says otherwise. Inline styles
// are allowed (the UI sets style attributes); scripts only from the origin's own files.
inline constexpr std::string_view kDefaultCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

enum class AssetEncoding { kIdentity, kGzip };

struct Asset {
  std::string_view path;          // the URL path, with a leading "/" ("/index.html")
  std::string_view content_type;  // "text/html; charset=utf-8", "text/javascript", ...
  AssetEncoding encoding = AssetEncoding::kIdentity;
  std::span<const std::uint8_t> bytes;  // as stored (compressed when `encoding` says so)
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by path
  std::string_view csp;           // the Content-Security-Policy header of every response

  // The asset stored under `path` (exact, case-sensitive), or nullptr. "/" finds "/index.html".
  const Asset* find(std::string_view path) const;
};

// The table generated from app/ui/dist at build time (a placeholder page until the UI is built).
// Defined in the generated library ovra::shell_assets (linked by ovra::shell).
const AssetTable& embedded_assets();

// "ovra://localhost" + path (a missing leading "/" is added).
std::string local_url(std::string_view path);

// True for "ovra://localhost/..." URLs (the local origin), false for everything else.
bool is_local_url(std::string_view url);

// The file's bytes as served (decompressed). Empty on a decoding failure of a compressed asset.
std::string asset_body(const Asset& asset);

}  // namespace shell
