/*
 * Finds the type for a file name: the text after its last dot is lower-cased and looked up in a
 * map built once, on first use, from the included entries.
 */
#include "ovra_sync/mime.h"

#include <string>
#include <unordered_map>

namespace ovra_sync::mime {
namespace {

struct Entry {
  std::string_view ext;
  std::string_view type;
};

constexpr Entry kEntries[] = {
#include "mime_table.inc"
};

const std::unordered_map<std::string_view, std::string_view>& table() {
  static const std::unordered_map<std::string_view, std::string_view> map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    m.reserve(std::size(kEntries));
    // try_emplace keeps the first type of an extension listed twice.
    for (const Entry& e : kEntries) m.try_emplace(e.ext, e.type);
    return m;
  }();
  return map;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string_view> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  // ".bashrc" and "notes." have no extension; "a.tar.gz" gives "gz", a view into the caller's
  // text.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> type_for_name(std::string_view name) {
  auto ext = extension_of(name);
  if (!ext) return std::nullopt;
  const auto& t = table();
  // Keys must be lower case in the included table, or this never matches them. The temporary
  // string outlives the find call, and the iterator does not refer to it.
  auto it = t.find(ascii_lower(*ext));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

size_t table_size() { return table().size(); }

}  // namespace ovra_sync::mime
