// The MIME type that an upload announces for a file name.
//
// The table is generated at build time from the system's /etc/mime.types (one extension may be
// listed for several types; the first listing wins). Extensions are compared without regard to
// ASCII letter case.
//
// Thread safety: pure lookups in a table built once, safely, on first use.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <optional>
#include <string_view>

namespace ovra_sync::mime {

// The text after the last "." of the name; none for a name without ".", a name whose only "." is
// its first character (".profile") and a name ending in ".".
std::optional<std::string_view> extension_of(std::string_view name);

// The first MIME type listed for the name's extension; none without an extension or for an
// extension the table lacks.
std::optional<std::string_view> type_for_name(std::string_view name);

// The number of extensions the table knows.
size_t table_size();

}  // namespace ovra_sync::mime
