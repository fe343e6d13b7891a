// JobKind: what one queued job is to do, and its JSON form in the jobs table's payload column.
//
// The JSON is a stored format read back by later runs: one compact object, "kind" first, then the
// variant's fields in declaration order, absent optional fields written as null. Decoding is strict
// about what it needs ("kind" and the required fields, no duplicates, strings where strings belong,
// nothing after the value) and ignores members it does not know; it also accepts the array form
// ["kind", field, ...] with every field in order.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ovra_core/error.h"

namespace ovra_state {

struct JobKind {
  struct Download {
    std::string item_ulid;
    bool operator==(const Download&) const = default;
  };
  struct Upload {
    std::string local_path;
    std::optional<std::string> target_item_ulid;
    std::optional<std::string> folder_ulid;
    bool operator==(const Upload&) const = default;
  };
  struct ApplyMove {
    std::string item_ulid;
    bool operator==(const ApplyMove&) const = default;
  };
  struct ApplyDelete {
    std::string item_ulid;
    bool operator==(const ApplyDelete&) const = default;
  };
  struct RefreshFolder {
    std::optional<std::string> folder_ulid;
    bool operator==(const RefreshFolder&) const = default;
  };
  // A rename or move of a file (or of a folder: its ulid as `item_ulid`) made here that the server
  // put off: sent again until it answers.
  struct LocalMove {
    std::string item_ulid;
    std::string from_path;
    std::string to_path;
    bool operator==(const LocalMove&) const = default;
  };

  std::variant<Download, Upload, ApplyMove, ApplyDelete, RefreshFolder, LocalMove> value;

  // "download", "upload", "apply_move", "apply_delete", "refresh_folder" or "local_move".
  std::string_view kind_text() const;

  // The compact JSON text. Fails only for text that is not valid UTF-8.
  ovra_core::Result<std::string> to_json() const;

  // Decodes a payload; the error text names the problem and, for syntax errors, where it is.
  static ovra_core::Result<JobKind> from_json(std::string_view text);

  bool operator==(const JobKind&) const = default;
};

}  // namespace ovra_state
