// Timestamps: UTC instants with nanosecond precision and their RFC 3339 text forms.
//
// The nanoseconds are counted in 128 bits, so every date that RFC 3339 text can hold (years 0001
// to 9999, such as a service's "zero time" 0001-01-01T00:00:00Z) is represented exactly; a 64-bit
// count would only reach the years 1677 to 2262.
//
// The state store writes every instant with `to_store_text` ("+00:00", 0, 3, 6 or 9 fraction digits
// as the value needs) and compares job due times as text, so this is the only writer of that form.
// Status replies use `to_z_text`. Parsing accepts any RFC 3339 offset and converts to UTC.
//
// Thread safety: pure functions; the clock is the system clock unless a caller passes a time.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace ovra_core::timestamp {

__extension__ typedef __int128 NanoCount;
using Nanoseconds = std::chrono::duration<NanoCount, std::nano>;
using UtcTime = std::chrono::sys_time<Nanoseconds>;

// The first and the last instant whose text form has a four-digit year: writers that must keep
// text order equal to time order (the store's due times) stay within them.
inline constexpr UtcTime kFirstTextTime =
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};
inline constexpr UtcTime kLastTextTime =
    std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1} - Nanoseconds{1};

UtcTime now();

// 2024-05-01T12:34:56.123456700+00:00 (fraction: none, 3, 6 or 9 digits as the value needs).
std::string to_store_text(UtcTime t);

// Same fraction rule, ending in "Z" instead of "+00:00".
std::string to_z_text(UtcTime t);

// RFC 3339: date, "T"/"t"/blank, time, optional fraction (digits past nine ignored), then
// "Z"/"z" or "+hh:mm"/"-hh:mm"; nothing may follow. The error names what was wrong.
std::expected<UtcTime, std::string> parse(std::string_view text);

// `parse`, or the current time when the text does not parse (how stored timestamps are read).
UtcTime parse_or_now(std::string_view text);

// Seconds since the Unix epoch (floor), and back. Every instant from year 0001 to 9999 fits.
int64_t to_unix_seconds(UtcTime t);
UtcTime from_unix_seconds(int64_t secs);

}  // namespace ovra_core::timestamp
