// Small UTF-8 helpers for file contents and paths that must be text.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace app::utf8 {

// Decodes one code point at `pos`; returns its length, or 0 when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t decode(std::string_view text, size_t pos, char32_t* out);

bool valid(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace app::utf8
