// The records of the service's API as the client reads them, and the few it writes.
//
// Every record decodes with the strict rules of `ovra_core::json`: object or array form, unknown
// members skipped, duplicates, missing required keys and wrong kinds rejected with line and
// column. In the array form a field declared `optional` must still have its position (it may be
// null); `defaulted` fields may be left off at the end. Decode any record, list or envelope with
// `ovra_core::json::decode<T>(text)`; the client does so for every reply.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ovra_core/json.h"
#include "ovra_core/timestamp.h"

namespace ovra_api {

using ovra_core::timestamp::UtcTime;

// A user.
struct Actor {
  int64_t id = 0;
  std::string name;
  bool operator==(const Actor&) const = default;
};

// A lock held on an item.
struct Lock {
  std::optional<std::string> item_ulid;
  Actor locked_by;
  bool is_own = false;
  std::optional<UtcTime> locked_at;
  UtcTime expires_at{};
  bool operator==(const Lock&) const = default;
};

// A file on the service.
struct Item {
  std::string ulid;
  std::string name;
  std::optional<std::string> mime_type;
  int64_t size_bytes = 0;
  std::optional<std::string> extension;
  std::optional<std::string> folder_ulid;
  std::optional<Actor> created_by;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<std::string> thumbnail_url;
  int64_t version_number = 0;
  std::optional<Lock> lock;
  bool operator==(const Item&) const = default;
};

// One stored version of an item.
struct ItemVersion {
  int64_t version_number = 0;
  int64_t size_bytes = 0;
  std::string sha256;
  std::optional<std::string> comment;
  std::optional<Actor> created_by;
  UtcTime created_at{};
  bool is_current = false;
  bool operator==(const ItemVersion&) const = default;
};

// A folder, flat (the reply to a rename).
struct Folder {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent_ulid;
  bool system_generated = false;
  bool is_private = false;  // key "private"
  int64_t items_count = 0;  // 0 also when null
  int64_t children_count = 0;
  bool operator==(const Folder&) const = default;
};

// A node of the folder tree; `has_children` is as the server states it.
struct FolderTreeNode {
  std::string ulid;
  std::string name;
  std::vector<FolderTreeNode> children;
  bool has_children = false;
  bool system_generated = false;
  bool operator==(const FolderTreeNode&) const = default;
};

// The change feed's position.
struct Cursor {
  int64_t cursor = 0;
  bool operator==(const Cursor&) const = default;
};

// One entry of the change feed; `payload` is kept whole (null when absent).
struct ChangeEvent {
  int64_t id = 0;
  std::string type;
  std::optional<std::string> item_ulid;
  std::optional<std::string> folder_ulid;
  std::optional<Actor> actor;
  nlohmann::json payload;
  UtcTime occurred_at{};
  bool operator==(const ChangeEvent&) const = default;
};

// One page of the change feed (the reply object itself, no envelope).
struct ChangesResponse {
  std::vector<ChangeEvent> data;
  int64_t next_cursor = 0;
  bool has_more = false;
  bool operator==(const ChangesResponse&) const = default;
};

// A paired device as the service registered it.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string device_os;
  std::string device_hostname;
  std::optional<std::string> app_version;
  std::optional<UtcTime> last_used_at;
  std::vector<std::string> scopes;
  bool operator==(const DeviceInfo&) const = default;
};

// The pairing reply. `token` is a secret: never log or show it.
struct DevicePairResponse {
  std::string token;
  DeviceInfo device;
  bool operator==(const DevicePairResponse&) const = default;
};

// A one-time sign-in URL for the web app; `expires_at` is kept as sent.
struct WebLoginResponse {
  std::string login_url;
  std::optional<std::string> expires_at;
  bool operator==(const WebLoginResponse&) const = default;
};

// A subscribed remote folder (none: the whole file store).
struct Subscription {
  std::optional<std::string> folder_ulid;
  bool include_subfolders = true;
  bool operator==(const Subscription&) const = default;
};

// The reply to replacing the subscriptions (the reply object itself, no envelope).
struct SubscriptionsReplaced {
  std::vector<Subscription> data;
  std::vector<nlohmann::json> rejected;
  bool operator==(const SubscriptionsReplaced&) const = default;
};

// The server's state of one chunked upload session.
struct UploadState {
  std::string upload_id;
  std::string status;  // "pending", "completed", "failed"; anything else: still working
  std::optional<std::string> filename;
  std::optional<int64_t> total_size_bytes;
  int64_t chunk_size_bytes = 0;
  int64_t total_chunks = 0;
  std::vector<int64_t> received_chunks;
  std::vector<int64_t> missing_chunks;
  std::optional<UtcTime> expires_at;
  std::optional<UtcTime> completed_at;
  std::optional<Item> item;
  std::optional<int64_t> version_number;
  std::optional<bool> was_conflict;
  std::optional<std::string> original_item_ulid;
  std::optional<std::string> error_code;
  bool operator==(const UploadState&) const = default;
};

// The body of a new upload session.
struct CreateUploadRequest {
  std::string filename;
  int64_t size = 0;
  std::string sha256;
  std::optional<std::string> mime;
  std::optional<std::string> folder_ulid;
  std::optional<std::string> target_item_ulid;
  std::optional<int64_t> parent_version_id;
  int64_t chunk_size = 0;
};

// Paging metadata of folder item lists; every field 0 when missing.
struct PageMeta {
  int64_t current_page = 0;
  int64_t last_page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  bool operator==(const PageMeta&) const = default;
};

// Reply envelopes.
template <class T>
struct DataResponse {
  T data{};
};
template <class T>
struct ListResponse {
  std::vector<T> data;
};
template <class T>
struct Paginated {
  std::vector<T> data;
  std::optional<PageMeta> meta;
};

// Whether a caller that pages through a folder's items asks for the next page.
bool has_next_page(const std::optional<PageMeta>& meta);

// ---- Decoders (found by argument-dependent lookup from ovra_core::json) ----

void decode_json(ovra_core::json::Reader& r, Actor& v);
void decode_json(ovra_core::json::Reader& r, Lock& v);
void decode_json(ovra_core::json::Reader& r, Item& v);
void decode_json(ovra_core::json::Reader& r, ItemVersion& v);
void decode_json(ovra_core::json::Reader& r, Folder& v);
// Folder trees are read without recursion (one loop over an explicit stack), so a tree may be far
// deeper than other records: two JSON levels per folder level allow over 2,000 folder levels.
inline constexpr int kFolderTreeMaxDepth = 4'200;
void decode_json(ovra_core::json::Reader& r, FolderTreeNode& v);
// A list of folder trees (the `data` of the tree reply, and every node's `children`).
void read_folder_nodes(ovra_core::json::Reader& r, std::vector<FolderTreeNode>& out);
void decode_json(ovra_core::json::Reader& r, Cursor& v);
void decode_json(ovra_core::json::Reader& r, ChangeEvent& v);
void decode_json(ovra_core::json::Reader& r, ChangesResponse& v);
void decode_json(ovra_core::json::Reader& r, DeviceInfo& v);
void decode_json(ovra_core::json::Reader& r, DevicePairResponse& v);
void decode_json(ovra_core::json::Reader& r, WebLoginResponse& v);
void decode_json(ovra_core::json::Reader& r, Subscription& v);
void decode_json(ovra_core::json::Reader& r, SubscriptionsReplaced& v);
void decode_json(ovra_core::json::Reader& r, UploadState& v);
void decode_json(ovra_core::json::Reader& r, PageMeta& v);

template <class T>
void decode_json(ovra_core::json::Reader& r, DataResponse<T>& v) {
  namespace json = ovra_core::json;
  json::record(r, "DataResponse", {json::required("data", v.data)});
}
template <class T>
void decode_json(ovra_core::json::Reader& r, ListResponse<T>& v) {
  namespace json = ovra_core::json;
  json::record(r, "ListResponse", {json::required("data", v.data)});
}
template <class T>
void decode_json(ovra_core::json::Reader& r, Paginated<T>& v) {
  namespace json = ovra_core::json;
  json::record(r, "Paginated", {json::required("data", v.data), json::defaulted("meta", v.meta)});
}

// ---- Writers ----

// {"folder_ulid": text or null, "include_subfolders": bool}, both members always.
nlohmann::ordered_json to_json(const Subscription& s);
// {"data": [subscriptions], "rejected": [values as received]}.
nlohmann::ordered_json to_json(const SubscriptionsReplaced& s);
// filename, size, sha256, [mime], [folder_ulid], [target_item_ulid], [parent_version_id],
// chunk_size; absent optional keys are left out, never null.
nlohmann::ordered_json to_json(const CreateUploadRequest& r);

}  // namespace ovra_api

// Folder lists decode through the loop of `read_folder_nodes`, not element by element.
template <>
struct ovra_core::json::Decoder<std::vector<ovra_api::FolderTreeNode>> {
  static void read(Reader& r, std::vector<ovra_api::FolderTreeNode>& out) {
    ovra_api::read_folder_nodes(r, out);
  }
};
