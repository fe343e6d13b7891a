// Strict JSON reading straight into typed records.
//
// One decoder serves the service's replies, the settings file and the IPC arguments. It reads the
// text in one pass with a pull `Reader` and fills records directly, without a generic tree. The
// rules are strict:
//   - a record is an object whose members may come in any order, or an array of its field values
//     in declaration order; members the record does not know are skipped (their syntax is checked);
//   - a record key given twice, a missing required key, a value of the wrong JSON type and an
//     integer outside the target's range are errors;
//   - an optional field is none when its key is missing or its value is null; a defaulted field
//     keeps its initial value when its key is missing;
//   - at most 127 arrays and objects may be open at once (a caller may allow more for one document
//     whose records are read without recursion); booleans are only `true`/`false`;
//   - strings must be valid UTF-8; only white space may follow the top-level value. A reader made
//     with `InvalidUtf8::kReplace` (the service's replies, where one bad name must not stop a
//     whole page) instead replaces each invalid sequence inside a string value with U+FFFD and
//     counts it (`replaced`); keys and everything outside strings stay strict.
// Every error names the key or the expected kind and where reading stopped, for example
// "missing field `ulid` at line 1 column 42".
//
// A record declares its fields once:
//
//   void decode_json(json::Reader& r, Actor& v) {
//     json::record(r, "Actor", {json::required("id", v.id), json::required("name", v.name)});
//   }
//   auto actor = json::decode<Actor>(text);   // std::expected<Actor, json::DecodeError>
//
// `decode_json` is found by argument-dependent lookup; types that cannot hold it specialise
// `json::Decoder<T>`. The reader records the first error and turns every later call into a no-op,
// so decoders need not check after each step; the top-level `decode` reports it.
//
// Thread safety: a Reader is used by one thread at a time; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ovra_core/timestamp.h"

namespace ovra_core::json {

// The first decode error: what went wrong and where (1-based line and column).
struct DecodeError {
  std::string what;
  uint64_t line = 0;
  uint64_t column = 0;

  // "<what> at line L column C"
  std::string to_string() const;
};

// What a string value holding invalid UTF-8 comes to.
enum class InvalidUtf8 {
  kFail,     // an error
  kReplace,  // each invalid sequence (its longest start of a valid one, or one byte) is U+FFFD
};

// `text` with each invalid UTF-8 sequence replaced by U+FFFD, as `InvalidUtf8::kReplace` reads it.
std::string replace_invalid_utf8(std::string_view text);

// Kind of the next JSON value, as seen from its first character.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

class Reader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text, int max_depth = kMaxDepth,
                  InvalidUtf8 invalid_utf8 = InvalidUtf8::kFail);

  bool ok() const { return !error_.has_value(); }
  // Invalid UTF-8 sequences replaced so far (InvalidUtf8::kReplace); a decoder compares the count
  // before and after a record to tell whether that record held one.
  uint64_t replaced() const { return replaced_; }
  const std::optional<DecodeError>& error() const { return error_; }

  // Records an error (the first one wins) at the start of the next value, or at a byte offset.
  void fail(std::string what);
  void fail_at(size_t offset, std::string what);

  // Byte offset of the next value (after white space).
  size_t offset();
  // Byte offset just past what has been consumed.
  size_t consumed() const { return pos_; }

  // Looks at the next value without consuming it; kEnd at end of input.
  Kind peek();

  // Consumes `null` when it comes next; returns whether it did. Anything starting with 'n' that is
  // not exactly `null` is a syntax error.
  bool read_null();

  // Scalars: each consumes one value. On a wrong kind they record an error naming `expected`
  // and return an empty value.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool();
  int64_t read_i64();
  uint64_t read_u64();
  int32_t read_i32();
  uint32_t read_u32();
  double read_f64();

  // Skips one value of any kind (syntax, UTF-8 and nesting are still checked), without recursion.
  void skip();
  // Consumes one value and returns its exact text (validated like `skip`).
  std::string_view read_raw();

  // Objects: `begin_object` consumes '{' (or records a wrong-kind error naming `expected` and
  // returns false); `next_key` reads the next key and its ':' into `key`, or consumes '}' and
  // returns false. After each true `next_key` the caller consumes exactly one value.
  bool begin_object(std::string_view expected);
  bool next_key(std::string& key);

  // Arrays: `begin_array` consumes '['; `next_element` returns true while an element follows
  // (which the caller then consumes) and consumes ']' when it returns false.
  bool begin_array(std::string_view expected);
  bool next_element();

  // Ends a document: only white space may follow.
  void finish();

  // Records "invalid type: <what comes next>, expected <expected>" at the next value.
  void fail_type(std::string_view expected);

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  bool enter(size_t at);
  // Steps to the next member of the open array or object (after its comma); false at `close`
  // (the container is left) or on an error.
  bool next_member(char close, std::string_view container);
  bool parse_string(std::string* out, bool key = false);
  bool scan_number(std::string_view& token, bool& integer);
  bool expect_literal(std::string_view word);
  std::string describe_next();
  template <class T>
  T read_integer(std::string_view expected);

  std::string_view text_;
  size_t pos_ = 0;
  int max_depth_;
  InvalidUtf8 invalid_utf8_;
  uint64_t replaced_ = 0;
  int depth_ = 0;
  // One entry per open container: true until its first member or element has been read.
  std::vector<bool> first_;
  std::optional<DecodeError> error_;
};

// How a record field behaves when its key is missing (object form) or its position is past the
// end of a short array (array form).
enum class Presence {
  kRequired,  // error in both forms
  kOptional,  // object: none; array: the position must be present (it may be null)
  kDefault,   // both forms: the field keeps its initial value
};

// One record field, type-erased so that `record` is a plain function.
struct FieldRef {
  std::string_view key;
  Presence presence;
  void (*read)(Reader&, void*);
  void* target;
};

// Decodes one value into `out`. Specialise for types that cannot declare `decode_json`.
template <class T, class Enable = void>
struct Decoder {
  static void read(Reader& r, T& out) { decode_json(r, out); }
};

template <class T>
void read(Reader& r, T& out) {
  Decoder<T>::read(r, out);
}

namespace detail {
template <class T>
void read_thunk(Reader& r, void* target) {
  Decoder<T>::read(r, *static_cast<T*>(target));
}
template <auto Fn, class T>
void custom_thunk(Reader& r, void* target) {
  Fn(r, *static_cast<T*>(target));
}
}  // namespace detail

template <class T>
FieldRef required(std::string_view key, T& target) {
  return {key, Presence::kRequired, &detail::read_thunk<T>, &target};
}
template <class T>
FieldRef optional(std::string_view key, std::optional<T>& target) {
  return {key, Presence::kOptional, &detail::read_thunk<std::optional<T>>, &target};
}
template <class T>
FieldRef defaulted(std::string_view key, T& target) {
  return {key, Presence::kDefault, &detail::read_thunk<T>, &target};
}
// A field read by its own function `void Fn(Reader&, T&)`.
template <auto Fn, class T>
FieldRef field_with(std::string_view key, Presence presence, T& target) {
  return {key, presence, &detail::custom_thunk<Fn, T>, &target};
}

// Reads a record (object or array form) whose fields are `fields` in declaration order.
// `name` names the record in errors ("struct <name>"). At most 64 fields.
void record(Reader& r, std::string_view name, std::initializer_list<FieldRef> fields);

// Decodes a whole document into a value-initialised T. `max_depth` above the default is only for
// records whose decoders do not recurse per level.
template <class T>
std::expected<T, DecodeError> decode(std::string_view text, int max_depth = Reader::kMaxDepth,
                                     InvalidUtf8 invalid_utf8 = InvalidUtf8::kFail) {
  Reader r(text, max_depth, invalid_utf8);
  T out{};
  read(r, out);
  r.finish();
  if (!r.ok()) return std::unexpected(*r.error());
  return out;
}

// Runs `fn(reader)` over a whole document (for top-level objects read key by key).
template <class Fn>
std::expected<void, DecodeError> decode_with(std::string_view text, Fn&& fn) {
  Reader r(text);
  std::forward<Fn>(fn)(r);
  r.finish();
  if (!r.ok()) return std::unexpected(*r.error());
  return {};
}

// A value kept as its exact JSON text.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// ---- Decoders of the basic types ----

template <>
struct Decoder<std::string> {
  static void read(Reader& r, std::string& out) { out = r.read_string(); }
};
template <>
struct Decoder<bool> {
  static void read(Reader& r, bool& out) { out = r.read_bool(); }
};
template <>
struct Decoder<int64_t> {
  static void read(Reader& r, int64_t& out) { out = r.read_i64(); }
};
template <>
struct Decoder<uint64_t> {
  static void read(Reader& r, uint64_t& out) { out = r.read_u64(); }
};
template <>
struct Decoder<int32_t> {
  static void read(Reader& r, int32_t& out) { out = r.read_i32(); }
};
template <>
struct Decoder<uint32_t> {
  static void read(Reader& r, uint32_t& out) { out = r.read_u32(); }
};
template <>
struct Decoder<double> {
  static void read(Reader& r, double& out) { out = r.read_f64(); }
};
template <>
struct Decoder<RawJson> {
  static void read(Reader& r, RawJson& out) {
    const uint64_t replaced = r.replaced();
    std::string_view raw = r.read_raw();
    out.text = r.replaced() == replaced ? std::string(raw) : replace_invalid_utf8(raw);
  }
};
// A JSON value kept as such (`payload`, `rejected`): validated by the reader, then parsed.
template <>
struct Decoder<nlohmann::json> {
  static void read(Reader& r, nlohmann::json& out);
};
template <>
struct Decoder<nlohmann::ordered_json> {
  static void read(Reader& r, nlohmann::ordered_json& out);
};
// RFC 3339 text with any offset (also "t"/blank separators, "z", and "UTC" in any case as the
// offset), converted to UTC.
template <>
struct Decoder<timestamp::UtcTime> {
  static void read(Reader& r, timestamp::UtcTime& out);
};

// None for null, otherwise T.
template <class T>
struct Decoder<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.read_null()) {
      out.reset();
      return;
    }
    T value{};
    Decoder<T>::read(r, value);
    if (r.ok()) out = std::move(value);
  }
};

// A JSON array; any other value is a wrong-kind error ("a sequence").
template <class T>
struct Decoder<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (!r.begin_array("a sequence")) return;
    while (r.next_element()) {
      T value{};
      Decoder<T>::read(r, value);
      if (!r.ok()) {
        out.clear();
        return;
      }
      out.push_back(std::move(value));
    }
  }
};

}  // namespace ovra_core::json
