/*
 * Splits a call's JSON object into raw value slices by key and decodes a slice only when a command
 * asks for it. Scanning records positions in the kept text; lookups cut views from it, which are
 * valid only as long as the Args object they came from.
 */
#include "app/commands/args.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace app::commands {

Args Args::from_json(std::string text) {
  Args args;
  args.text_ = std::move(text);
  ovra_core::json::Reader r(args.text_);
  if (r.peek() != ovra_core::json::Kind::kObject) return args;
  if (!r.begin_object("a map")) return args;
  std::string key;
  while (r.next_key(key)) {
    std::string_view raw = r.read_raw();
    if (!r.ok()) break;
    // Stored as an offset, not a view, because moving the object may relocate the text. In
    // {"id":7} the value gets begin 6 and size 1.
    auto begin = static_cast<std::size_t>(raw.data() - args.text_.data());
    bool seen = false;
    for (auto& m : args.members_) {
      // A repeated key keeps its first slice and is only marked here; decoding that argument then
      // fails, while other arguments stay usable.
      if (m.key == key) {
        m.duplicated = true;
        seen = true;
      }
    }
    if (!seen) args.members_.push_back({key, begin, raw.size(), false});
  }
  r.finish();
  // A body that is not one well-formed JSON value has no arguments at all.
  if (!r.ok()) args.members_.clear();
  return args;
}

Args Args::bytes_payload() {
  Args args;
  args.bytes_ = true;
  return args;
}

std::optional<std::string_view> Args::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return std::string_view(text_).substr(m.begin, m.size);
  }
  return std::nullopt;
}

bool Args::duplicated(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return m.duplicated;
  }
  return false;
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace detail {

bool read_i64(std::string_view raw, int64_t& out, std::string& cause) {
  ovra_core::json::Reader r(raw);
  // Checked on the raw text, so 1.0 and 1e3 are refused even though their values are whole.
  if (r.peek() == ovra_core::json::Kind::kNumber &&
      raw.find_first_of(".eE") != std::string_view::npos) {
    cause = fmt::format("invalid type: floating point `{}`, expected i64", raw);
    return false;
  }
  if (r.peek() == ovra_core::json::Kind::kNumber) {
    // Used only to detect overflow and word that error; the reader below parses the value again
    // and decides the result.
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
    if (ec == std::errc::result_out_of_range) {
      cause = fmt::format("invalid value: integer `{}`, expected i64", raw);
      return false;
    }
  }
  // Whole numbers in range, and every other kind with the reader's own text.
  out = r.read_i64();
  r.finish();
  if (r.ok()) return true;
  cause = r.error()->what;
  return false;
}

}  // namespace detail
}  // namespace app::commands
