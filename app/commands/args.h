// The arguments of a command call, and their decoding by key.
//
// A page sends one JSON object whose keys are the command's argument names. The object is
// scanned once (syntax checked, nothing decoded); each argument is then decoded on its own with
// the strict JSON reader of ovra-core, in the order the command lists its keys, and the first
// failure is the call's answer:
//
//   invalid args `K` for command `C`: <cause>
//
// where the cause is "command C missing required key K", "command C expected a value for key K
// but the IPC call used a bytes payload", or the reader's text ("invalid type: string \"7\",
// expected i64", "invalid value: integer `9223372036854775808`, expected i64", ...). Any value
// other than an object counts as an object without keys; keys a command does not know are
// ignored; an optional argument (std::optional<T>) is absent or null for "not given".
//
// Thread safety: an `Args` is immutable after construction; share it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra_core/json.h"

namespace app::commands {

class Args {
 public:
  // The arguments object as the page sent it (JSON text).
  static Args from_json(std::string text);
  // A call whose body was raw bytes instead of a JSON object.
  static Args bytes_payload();

  bool is_bytes_payload() const { return bytes_; }

  // The exact JSON text of `key`'s value; none when the key is absent.
  std::optional<std::string_view> find(std::string_view key) const;
  // Whether `key` came more than once.
  bool duplicated(std::string_view key) const;

 private:
  struct Member {
    std::string key;
    std::size_t begin = 0;
    std::size_t size = 0;
    bool duplicated = false;
  };

  std::string text_;
  std::vector<Member> members_;
  bool bytes_ = false;
};

// "invalid args `K` for command `C`: <cause>"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause);

namespace detail {

// Reads one whole argument value into `out`; false with the reader's text in `cause`.
template <class T>
bool read_value(std::string_view raw, T& out, std::string& cause);

// Signed 64-bit integers: an integer beyond the range is an invalid value, a fraction or any
// other kind an invalid type.
bool read_i64(std::string_view raw, int64_t& out, std::string& cause);

template <class T>
struct ArgKind {
  static constexpr bool kOptional = false;
};
template <class T>
struct ArgKind<std::optional<T>> {
  static constexpr bool kOptional = true;
  using Inner = T;
};

template <class T>
bool read_value(std::string_view raw, T& out, std::string& cause) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return read_i64(raw, out, cause);
  } else if constexpr (ArgKind<T>::kOptional) {
    if (raw == "null") {
      out.reset();
      return true;
    }
    typename ArgKind<T>::Inner value{};
    if (!read_value(raw, value, cause)) return false;
    out = std::move(value);
    return true;
  } else {
    ovra_core::json::Reader r(raw);
    ovra_core::json::read(r, out);
    r.finish();
    if (r.ok()) return true;
    cause = r.error()->what;
    return false;
  }
}

}  // namespace detail

// Decodes the argument `key` of `command` into `out` (a std::optional<T> for an optional
// argument). False with the final error text in `error`.
template <class T>
bool decode_arg(const Args& args, std::string_view command, std::string_view key, T& out,
                std::string& error) {
  std::string cause;
  if (args.is_bytes_payload()) {
    cause = "command " + std::string(command) + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload";
  } else if (args.duplicated(key)) {
    cause = "duplicate field `" + std::string(key) + "`";
  } else if (auto raw = args.find(key)) {
    if (detail::read_value(*raw, out, cause)) return true;
  } else if constexpr (detail::ArgKind<T>::kOptional) {
    out.reset();
    return true;
  } else {
    cause = "command " + std::string(command) + " missing required key " + std::string(key);
  }
  error = invalid_args_text(command, key, cause);
  return false;
}

}  // namespace app::commands
