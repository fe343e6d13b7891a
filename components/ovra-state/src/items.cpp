// Cursor, folder and item operations.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "counts.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "statement.h"

namespace ovra_state::store {

using internal::decode_folder;
using internal::decode_item;
using internal::execute;
using internal::kNoBinds;
using internal::query_all;
using internal::query_optional;
using internal::Statement;
using internal::with_statement;

namespace {

constexpr std::string_view kKvGet = "SELECT value FROM kv WHERE key = ?";
constexpr std::string_view kKvSet =
    "INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view kUpsertFolder =
    "INSERT INTO folders(ulid, name, parent_ulid, local_path)\n"
    "VALUES(?, ?, ?, ?)\n"
    "ON CONFLICT(ulid) DO UPDATE SET\n"
    "  name = excluded.name,\n"
    "  parent_ulid = excluded.parent_ulid,\n"
    "  local_path = excluded.local_path";
constexpr std::string_view kGetFolder =
    "SELECT ulid, name, parent_ulid, local_path FROM folders WHERE ulid = ?";
constexpr std::string_view kGetFolderByPath =
    "SELECT ulid, name, parent_ulid, local_path FROM folders WHERE local_path = ?";
constexpr std::string_view kListFolders = "SELECT ulid, name, parent_ulid, local_path FROM folders";
constexpr std::string_view kDeleteItemsInFolder = "DELETE FROM items WHERE folder_ulid = ?";
constexpr std::string_view kDeleteFolder = "DELETE FROM folders WHERE ulid = ?";

constexpr std::string_view kUpsertItem =
    "INSERT INTO items(ulid, name, folder_ulid, local_path, version_number, sha256, size, "
    "mtime_unix, locked_by_user_id, updated_at)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(ulid) DO UPDATE SET\n"
    "  name = excluded.name,\n"
    "  folder_ulid = excluded.folder_ulid,\n"
    "  local_path = excluded.local_path,\n"
    "  version_number = excluded.version_number,\n"
    "  sha256 = excluded.sha256,\n"
    "  size = excluded.size,\n"
    "  mtime_unix = excluded.mtime_unix,\n"
    "  locked_by_user_id = excluded.locked_by_user_id,\n"
    "  updated_at = excluded.updated_at";
#define OVRA_ITEM_COLUMNS                                                                  \
  "SELECT ulid, name, folder_ulid, local_path, version_number, sha256, size, mtime_unix, " \
  "locked_by_user_id, updated_at"
constexpr std::string_view kGetItem = OVRA_ITEM_COLUMNS " FROM items WHERE ulid = ?";
// `kItemsPerLookup` placeholders; the ones a lookup does not need stay NULL, which matches none.
#define OVRA_4 "?, ?, ?, ?"
#define OVRA_16 OVRA_4 ", " OVRA_4 ", " OVRA_4 ", " OVRA_4
constexpr std::string_view kGetItems =
    OVRA_ITEM_COLUMNS " FROM items WHERE ulid IN (" OVRA_16 ", " OVRA_16 ")";
constexpr int kItemsPerLookup = 32;
#undef OVRA_16
#undef OVRA_4
constexpr std::string_view kGetItemByPath = OVRA_ITEM_COLUMNS " FROM items WHERE local_path = ?";
constexpr std::string_view kGetItemByPathNocase =
    OVRA_ITEM_COLUMNS "\nFROM items WHERE lower(local_path) = lower(?)";
constexpr std::string_view kListItems = OVRA_ITEM_COLUMNS " FROM items";
constexpr std::string_view kListSyncedItemsOfSize =
    OVRA_ITEM_COLUMNS " FROM items WHERE size = ? AND sha256 IS NOT NULL ORDER BY rowid";
// A range of the path index (the prefix up to the byte after its final '/'), less the rows
// further down; compared as bytes, as the index orders them.
constexpr std::string_view kListItemsInDirectory = OVRA_ITEM_COLUMNS
    " FROM items WHERE local_path > ?1 AND local_path < ?2"
    " AND instr(substr(CAST(local_path AS BLOB), ?3), x'2F') = 0 ORDER BY rowid";
// Found through the path index; its equal keys sort by rowid, which is storage order.
constexpr std::string_view kListItemsWithoutPath =
    OVRA_ITEM_COLUMNS " FROM items WHERE local_path = '' ORDER BY rowid";
#undef OVRA_ITEM_COLUMNS
constexpr std::string_view kCountItems = "SELECT COUNT(*) AS n FROM items";
constexpr std::string_view kDeleteItem = "DELETE FROM items WHERE ulid = ?";
constexpr std::string_view kAdvanceItemVersion =
    "UPDATE items SET version_number = ?2, size = ?3, mtime_unix = ?4, updated_at = ?5\n"
    "WHERE ulid = ?1 AND version_number < ?2";
constexpr std::string_view kMoveItem =
    "UPDATE items SET local_path = ?, name = ?, folder_ulid = ?, updated_at = ? WHERE ulid = ?";

// Rows at the old path or below it ("old/..."), compared as plain text (no LIKE, so "_" and "%"
// are ordinary characters); the cut is after the old path's characters. An empty old path matches
// only an empty stored path: every absolute path starts with the separator.
constexpr std::string_view kRenameFolders =
    "UPDATE folders SET local_path = ?2 || substr(local_path, length(?1) + 1)\n"
    "WHERE local_path = ?1\n"
    "   OR (length(?1) > 0 AND substr(local_path, 1, length(?1) + 1) = ?1 || '/')";
constexpr std::string_view kRenameItems =
    "UPDATE items SET local_path = ?2 || substr(local_path, length(?1) + 1)\n"
    "WHERE local_path = ?1\n"
    "   OR (length(?1) > 0 AND substr(local_path, 1, length(?1) + 1) = ?1 || '/')";
constexpr std::string_view kRenameConflicts =
    "UPDATE conflicts SET local_path = ?2 || substr(local_path, length(?1) + 1)\n"
    "WHERE local_path = ?1\n"
    "   OR (length(?1) > 0 AND substr(local_path, 1, length(?1) + 1) = ?1 || '/')";
// A session already at the new path (none should be: the place was free) gives way to the moved
// one, whose file that is now.
constexpr std::string_view kRenameUploadSessions =
    "UPDATE OR REPLACE upload_sessions SET local_path = ?2 || substr(local_path, length(?1) + 1)\n"
    "WHERE local_path = ?1\n"
    "   OR (length(?1) > 0 AND substr(local_path, 1, length(?1) + 1) = ?1 || '/')";

constexpr std::string_view kCursorKey = "cursor";

// `path` under `new_path` when it is `old_path` or lies below it; nothing otherwise.
std::optional<std::string> moved_path(std::string_view path, std::string_view old_path,
                                      std::string_view new_path) {
  if (old_path.empty() || !path.starts_with(old_path)) return std::nullopt;
  if (path.size() != old_path.size() && path[old_path.size()] != '/') return std::nullopt;
  return std::string(new_path) + std::string(path.substr(old_path.size()));
}

// A pending job names its file by path (an upload's file, a put-off rename's ends): it follows
// its folder, or it would act where nothing is any more.
Result<void> rename_job_paths(const Store& store, std::string_view old_path,
                              std::string_view new_path) {
  auto jobs = list_pending_jobs(store);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  for (const JobRow& job : *jobs) {
    auto kind = JobKind::from_json(job.payload);
    if (!kind) continue;  // a payload no run can read is left for the runner to report
    bool changed = false;
    const auto follow = [&](std::string& path) {
      if (auto moved = moved_path(path, old_path, new_path)) {
        path = std::move(*moved);
        changed = true;
      }
    };
    if (auto* upload = std::get_if<JobKind::Upload>(&kind->value)) follow(upload->local_path);
    if (auto* move = std::get_if<JobKind::LocalMove>(&kind->value)) {
      follow(move->from_path);
      follow(move->to_path);
    }
    if (!changed) continue;
    auto payload = kind->to_json();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto set = set_job_payload(store, job.id, *payload); !set) return set;
  }
  return {};
}

// Decimal signed 64-bit text: an optional sign, then ASCII digits only, without overflow.
std::optional<int64_t> parse_cursor(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Runs a delete of item rows and moves the tally by the rows it removed.
Result<void> delete_items(const Store& store, internal::Sql sql, std::string_view key) {
  internal::ItemTally& tally = internal::tallies(store).items;
  tally.begin_write();
  std::optional<int64_t> delta;
  auto r = with_statement(store, sql, [&](Statement& st) -> Result<void> {
    st.bind(1, key);
    if (auto run = st.run(); !run) return run;
    delta = -static_cast<int64_t>(sqlite3_changes(st.connection().handle()));
    return {};
  });
  tally.end_write(delta);
  return r;
}

}  // namespace

// ---- Cursor and key-value settings ----

Result<std::optional<std::string>> kv_get(const Store& store, std::string_view key) {
  return with_statement(store, kKvGet, [&](Statement& st) -> Result<std::optional<std::string>> {
    st.bind(1, key);
    auto has = st.step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return std::optional<std::string>();
    internal::Row row(st.get(), 1);
    std::string value = row.text(0, "value");
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>(std::move(value));
  });
}

Result<void> kv_set(const Store& store, std::string_view key, std::string_view value) {
  return execute(store, kKvSet, [&](Statement& st) { st.bind(1, key).bind(2, value); });
}

Result<std::optional<int64_t>> get_cursor(const Store& store) {
  auto text = kv_get(store, kCursorKey);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<int64_t>();
  return parse_cursor(**text);
}

Result<void> set_cursor(const Store& store, int64_t cursor) {
  return kv_set(store, kCursorKey, std::to_string(cursor));
}

// ---- Folders ----

Result<void> upsert_folder(const Store& store, const FolderRow& row) {
  return execute(store, kUpsertFolder, [&](Statement& st) {
    st.bind(1, std::string_view(row.ulid))
        .bind(2, std::string_view(row.name))
        .bind(3, row.parent_ulid)
        .bind(4, std::string_view(row.local_path));
  });
}

Result<std::optional<FolderRow>> get_folder(const Store& store, std::string_view ulid) {
  return query_optional(store, kGetFolder, &decode_folder,
                        [&](Statement& st) { st.bind(1, ulid); });
}

Result<std::optional<FolderRow>> get_folder_by_path(const Store& store,
                                                    std::string_view local_path) {
  return query_optional(store, kGetFolderByPath, &decode_folder,
                        [&](Statement& st) { st.bind(1, local_path); });
}

Result<std::vector<FolderRow>> list_folders(const Store& store) {
  return query_all(store, kListFolders, &decode_folder, kNoBinds);
}

Result<void> for_each_folder(const Store& store,
                             const std::function<void(const FolderRow&)>& visit) {
  return query_each(store, kListFolders, &decode_folder, kNoBinds, visit);
}

Result<void> delete_items_in_folder(const Store& store, std::string_view folder_ulid) {
  return delete_items(store, kDeleteItemsInFolder, folder_ulid);
}

Result<void> delete_folder(const Store& store, std::string_view ulid) {
  return execute(store, kDeleteFolder, [&](Statement& st) { st.bind(1, ulid); });
}

// ---- Items ----

Result<void> upsert_item(const Store& store, const ItemRow& row) {
  const std::string updated_at = ovra_core::timestamp::to_store_text(row.updated_at);
  internal::ItemTally& tally = internal::tallies(store).items;
  tally.begin_write();
  std::optional<int64_t> delta;
  auto r = with_statement(store, kUpsertItem, [&](Statement& st) -> Result<void> {
    st.bind(1, std::string_view(row.ulid))
        .bind(2, std::string_view(row.name))
        .bind(3, row.folder_ulid)
        .bind(4, std::string_view(row.local_path))
        .bind(5, row.version_number)
        .bind(6, row.sha256)
        .bind(7, row.size)
        .bind(8, row.mtime_unix)
        .bind(9, row.locked_by_user_id)
        .bind(10, std::string_view(updated_at));
    // Only an insert sets the last rowid; the update of an existing row leaves it.
    sqlite3* db = st.connection().handle();
    sqlite3_set_last_insert_rowid(db, 0);
    if (auto run = st.run(); !run) return run;
    delta = sqlite3_last_insert_rowid(db) != 0 ? 1 : 0;
    return {};
  });
  tally.end_write(delta);
  return r;
}

Result<std::optional<ItemRow>> get_item(const Store& store, std::string_view ulid) {
  return query_optional(store, kGetItem, &decode_item, [&](Statement& st) { st.bind(1, ulid); });
}

Result<std::vector<std::optional<ItemRow>>> get_items(const Store& store,
                                                      std::span<const std::string_view> ulids) {
  std::vector<std::optional<ItemRow>> out(ulids.size());
  for (size_t from = 0; from < ulids.size(); from += kItemsPerLookup) {
    const size_t count = std::min(ulids.size() - from, size_t{kItemsPerLookup});
    auto found = query_all(store, kGetItems, &decode_item, [&](Statement& st) {
      for (size_t i = 0; i < count; ++i) st.bind(static_cast<int>(i) + 1, ulids[from + i]);
    });
    if (!found) return std::unexpected(std::move(found.error()));
    for (ItemRow& row : *found) {
      // The same ulid asked for twice gets the row at each place.
      std::optional<size_t> last;
      for (size_t i = from; i < from + count; ++i) {
        if (ulids[i] != row.ulid) continue;
        if (last) out[*last] = row;
        last = i;
      }
      if (last) out[*last] = std::move(row);
    }
  }
  return out;
}

Result<std::optional<ItemRow>> get_item_by_path(const Store& store, std::string_view local_path) {
  return query_optional(store, kGetItemByPath, &decode_item,
                        [&](Statement& st) { st.bind(1, local_path); });
}

Result<std::optional<ItemRow>> get_item_by_path_nocase(const Store& store,
                                                       std::string_view local_path) {
  return query_optional(store, kGetItemByPathNocase, &decode_item,
                        [&](Statement& st) { st.bind(1, local_path); });
}

Result<void> delete_item(const Store& store, std::string_view ulid) {
  return delete_items(store, kDeleteItem, ulid);
}

Result<std::vector<ItemRow>> list_items(const Store& store) {
  return query_all(store, kListItems, &decode_item, kNoBinds);
}

Result<std::vector<ItemRow>> list_synced_items_of_size(const Store& store, int64_t size) {
  return query_all(store, kListSyncedItemsOfSize, &decode_item,
                   [&](Statement& st) { st.bind(1, size); });
}

Result<void> for_each_item(const Store& store, const std::function<void(const ItemRow&)>& visit) {
  return query_each(store, kListItems, &decode_item, kNoBinds, visit);
}

Result<void> for_each_item_in_directory(const Store& store, std::string_view directory,
                                        const std::function<void(const ItemRow&)>& visit) {
  std::string prefix(directory);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  std::string past = prefix;
  past.back() = static_cast<char>('/' + 1);
  const auto start = static_cast<int64_t>(prefix.size()) + 1;
  return internal::query_each(
      store, kListItemsInDirectory, &decode_item,
      [&](Statement& st) {
        st.bind(1, std::string_view(prefix)).bind(2, std::string_view(past)).bind(3, start);
      },
      visit);
}

Result<std::vector<ItemRow>> list_items_without_local_path(const Store& store) {
  return query_all(store, kListItemsWithoutPath, &decode_item, kNoBinds);
}

Result<int64_t> count_items(const Store& store) {
  internal::ItemTally& tally = internal::tallies(store).items;
  const uint64_t ticket = tally.before_count();
  auto counted = with_statement(store, kCountItems, [](Statement& st) -> Result<int64_t> {
    auto has = st.step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return 0;  // an aggregate always gives a row; never reached
    internal::Row row(st.get(), 1);
    const int64_t n = row.integer(0, "n");
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    return n;
  });
  if (counted) tally.after_count(ticket, *counted);
  return counted;
}

Result<int64_t> tracked_item_count(const Store& store) {
  if (auto known = internal::tallies(store).items.known()) return *known;
  return count_items(store);
}

Result<void> move_item(const Store& store, std::string_view ulid, std::string_view new_local_path,
                       std::string_view new_name, std::optional<std::string_view> new_folder_ulid) {
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  return execute(store, kMoveItem, [&](Statement& st) {
    st.bind(1, new_local_path)
        .bind(2, new_name)
        .bind(3, new_folder_ulid)
        .bind(4, std::string_view(now))
        .bind(5, ulid);
  });
}

Result<void> advance_item_version(const Store& store, std::string_view ulid, int64_t version_number,
                                  int64_t size, int64_t mtime_unix) {
  const std::string now = ovra_core::timestamp::to_store_text(store.now());
  return execute(store, kAdvanceItemVersion, [&](Statement& st) {
    st.bind(1, ulid)
        .bind(2, version_number)
        .bind(3, size)
        .bind(4, mtime_unix)
        .bind(5, std::string_view(now));
  });
}

Result<void> rename_path_prefix(const Store& store, std::string_view old_path,
                                std::string_view new_path) {
  auto binds = [&](Statement& st) { st.bind(1, old_path).bind(2, new_path); };
  if (auto r = execute(store, kRenameFolders, binds); !r) return r;
  if (auto r = execute(store, kRenameItems, binds); !r) return r;
  // A conflict copy has no item row; its record alone names where it lies.
  if (auto r = execute(store, kRenameConflicts, binds); !r) return r;
  // An upload's session is found by its file's path; left behind, the next try would send the
  // file again though the server may have made its item already.
  if (auto r = execute(store, kRenameUploadSessions, binds); !r) return r;
  return rename_job_paths(store, old_path, new_path);
}

}  // namespace ovra_state::store
