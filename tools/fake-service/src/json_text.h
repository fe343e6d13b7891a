// JSON text written straight into a string, for the routes that answer many records at a time
// (a page of a folder's items): building the DOM of a page and dumping it cost as much CPU per
// request as the client spends on it, which a benchmark of the client would count as its own.
//
// The text is what `nlohmann::ordered_json::dump()` gives for the same values, byte for byte:
// no white space, strings escaped as dump() escapes them (UTF-8 kept as it is). A text that is
// not valid UTF-8, which dump() refuses with an exception, leaves `ok()` false; the caller then
// takes the DOM's way, which refuses it as before.
//
// Thread safety: none; one writer per string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra_fake {

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  JsonText& begin_object();
  JsonText& end_object();
  JsonText& begin_array();
  JsonText& end_array();
  // A member's name; its value follows.
  JsonText& key(std::string_view name);

  JsonText& string(std::string_view text);
  JsonText& string_or_null(const std::optional<std::string>& text);  // null when unset
  JsonText& number(int64_t value);
  JsonText& boolean(bool value);
  JsonText& null();

  // False once a string was not valid UTF-8.
  bool ok() const { return ok_; }

 private:
  // The comma before a value or a member, except the first in its container.
  void separate();
  void open(char c);

  std::string& out_;
  std::vector<bool> first_;  // one per open container: nothing written in it yet
  bool after_key_ = false;
  bool ok_ = true;
};

// Appends `text` as a JSON string (quotes included) the way dump() writes it; false, with
// nothing appended, when `text` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

}  // namespace ovra_fake
