/*
 * Finds embedded assets by path and builds and recognises URLs of the local origin.
 */
#include "shell/assets.h"

#include <algorithm>

#include "url_parts.h"

namespace shell {

const Asset* AssetTable::find(std::string_view path) const {
  if (path == "/") path = "/index.html";
  // The table must be sorted by path for this binary search. It yields the first path not less
  // than the wanted one, hence the equality test.
  auto it = std::ranges::lower_bound(assets, path, {}, &Asset::path);
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::string local_url(std::string_view path) {
  std::string url(kLocalOrigin);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

bool is_local_url(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == kLocalScheme && parts->host == "localhost" && parts->port == -1;
}

std::string asset_body(const Asset& asset) {
  if (asset.encoding != AssetEncoding::kIdentity) return {};
  return std::string(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
}

}  // namespace shell
