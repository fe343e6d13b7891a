// Small helpers of the fake service: digests, random identifiers, ULIDs, media types and the
// timestamp text of its replies.
//
// Thread safety: pure functions, except that the random helpers draw from OpenSSL's generator,
// which is safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovra_fake/fake_service.h"

namespace ovra_fake::util {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// `bytes` random bytes as lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

// A ULID: 48 bits of milliseconds since the epoch, then 80 random bits, in Crockford base 32.
std::string make_ulid(Time at);

// An upper-case code of `length` letters and digits without the easily confused ones.
std::string random_code(std::size_t length);

// The extension of a file name in lower case, without the dot; none for "a", ".bashrc", "a.".
std::optional<std::string> extension_of(std::string_view name);

// The media type of a file name by its extension; "application/octet-stream" when unknown.
std::string mime_type_of(std::string_view name);

// RFC 3339 text in UTC with "+00:00".
std::string time_text(Time t);

// True for 64 hexadecimal digits (either letter case).
bool is_sha256_hex(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// A file or folder name the service accepts: 1 to 255 bytes, not "." or "..", without "/", "\\"
// or control characters.
bool valid_name(std::string_view name);

}  // namespace ovra_fake::util
