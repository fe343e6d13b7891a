// Rules for single file and folder names.
//
// Server names may hold characters or forms that a Windows file system refuses, and the server
// allows sibling names that differ only in letter case. These functions judge a name, rewrite a
// server name into one that can be created locally, and choose unique local names for siblings
// that would collide when letter case is ignored.
//
// Names are UTF-8 text; lengths are counted in bytes. Every function is pure (no file-system
// access, no state, no logging) and may be called from any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra_core::naming {

// True when the part of `name` before its first full stop, upper-cased with the full Unicode
// mapping, is one of the Windows device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CLOCK$).
bool is_reserved_windows_name(std::string_view name);

// Success, or a German sentence for the user saying why `name` cannot be synced to Windows.
std::expected<void, std::string> validate_name(std::string_view name);

// A name that can be created locally. Path separators and NUL always become "_"; with `windows`
// set, Windows-forbidden and control characters become "_", a device name gets a leading "_" and a
// final full stop or blank becomes "_". Never fails; an empty name stays empty.
std::string sanitize_name(std::string_view name, bool windows);

// `name` with " (" + the last six characters of `id` + ")" put before its extension.
std::string conflict_name(std::string_view name, std::string_view id);

// One item to place in a directory: its id and its server name.
using NamedItem = std::pair<std::string, std::string>;

// One local name per item, in the items' order. Items are considered in ascending byte order of
// their id; an item whose lower-cased name equals a taken name or the name of an item considered
// before it gets `conflict_name(name, id)`, every other item keeps its name.
std::vector<std::string> assign_unique_names(std::span<const std::string> taken,
                                             std::span<const NamedItem> items);

// The full Unicode case mappings of a whole UTF-8 string (locale independent). Invalid UTF-8
// sequences become U+FFFD.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

}  // namespace ovra_core::naming
