// Timestamps: UTC instants with nanosecond precision and their RFC 3339 text forms.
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

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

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

// Seconds since the Unix epoch (floor), and back.
int64_t to_unix_seconds(UtcTime t);
UtcTime from_unix_seconds(int64_t secs);

}  // namespace ovra_core::timestamp
