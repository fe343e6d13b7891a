// Row records of the state store, one per table, as the store's operations hand them out.
//
// Rows are decoded strictly: a NULL or a value of another storage class in a column that is not
// optional fails the decoding (and with it the whole query), with a `RowDecodeError` as the cause.
// A timestamp column whose text does not parse reads as the current time.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ovra_core/timestamp.h"

namespace ovra_state {

using ovra_core::timestamp::UtcTime;

// The typed cause of a row that does not fit its record.
struct RowDecodeError {
  std::string column;
  std::string message;
};

// A row of table items.
struct ItemRow {
  std::string ulid;
  std::string name;
  std::optional<std::string> folder_ulid;
  std::string local_path;
  int64_t version_number = 0;
  std::optional<std::string> sha256;
  int64_t size = 0;
  int64_t mtime_unix = 0;
  std::optional<int64_t> locked_by_user_id;
  UtcTime updated_at{};

  bool operator==(const ItemRow&) const = default;
};

// A row of table folders.
struct FolderRow {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent_ulid;
  std::string local_path;

  bool operator==(const FolderRow&) const = default;
};

// A row of table jobs as the queue reads it (`created_at` is not read).
struct JobRow {
  int64_t id = 0;
  std::string kind;
  std::string payload;  // JobKind JSON, not decoded here
  std::string state;    // "pending", "done" or "failed"
  int64_t attempts = 0;
  UtcTime next_attempt_at{};
  std::optional<std::string> last_error;

  bool operator==(const JobRow&) const = default;
};

// A row of table folder_decisions.
struct FolderDecisionRow {
  std::string folder_ulid;
  std::string name;
  int64_t size_bytes = 0;
  std::string decision;  // "pending", "sync" or "exclude"
  UtcTime created_at{};

  bool operator==(const FolderDecisionRow&) const = default;
};

// A row of table conflicts (`dismissed` is not read: only open conflicts are listed).
struct ConflictRow {
  int64_t id = 0;
  std::string item_ulid;
  std::string name;
  std::optional<std::string> original_item_ulid;
  std::string local_path;
  UtcTime created_at{};

  bool operator==(const ConflictRow&) const = default;
};

// A row of table upload_sessions.
struct UploadSessionRow {
  std::string local_path;
  std::string upload_id;
  std::string sha256;
  UtcTime created_at{};

  bool operator==(const UploadSessionRow&) const = default;
};

}  // namespace ovra_state
