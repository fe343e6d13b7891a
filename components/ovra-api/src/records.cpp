/*
 * Turns the server's JSON into record structs and builds the JSON of requests from them. Flat
 * records hand `json::record` a table that ties keys to members. Items, folders, change events and
 * tree nodes also compare the reader's count of replaced UTF-8 sequences before and after, so that
 * a warning names the record that held bad text. The folder tree has its own loop, `read_tree`,
 * whose explicit stack lets nesting cost heap instead of call stack. The `to_json` functions go
 * the other way and fix the order of the keys.
 */
#include "ovra_api/records.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ovra_core/log.h"

namespace ovra_api {

namespace json = ovra_core::json;
using json::defaulted;
using json::optional;
using json::Reader;
using json::record;
using json::required;

namespace {

constexpr ovra_core::log::Logger kLog("ovra_api");

// Names the record whose text held invalid UTF-8 (replaced since `before`), once per reading.
void note_replaced(const Reader& r, uint64_t before, std::string_view kind, std::string_view id) {
  if (r.replaced() == before) return;
  kLog.warn("invalid UTF-8 in the server's text replaced by U+FFFD",
            {{"record", kind}, {"id", id}});
}

}  // namespace

void decode_json(Reader& r, Actor& v) {
  record(r, "Actor", {required("id", v.id), required("name", v.name)});
}

void decode_json(Reader& r, Lock& v) {
  record(r, "Lock",
         {defaulted("item_ulid", v.item_ulid), required("locked_by", v.locked_by),
          defaulted("is_own", v.is_own), defaulted("locked_at", v.locked_at),
          required("expires_at", v.expires_at)});
}

void decode_json(Reader& r, Item& v) {
  // Taken before any field is read, because the counter runs on through the whole reply: damage in
  // an earlier item must not be charged to this one. The check after `record` can then print the
  // ulid that `record` filled in.
  const uint64_t before = r.replaced();
  record(r, "Item",
         {required("ulid", v.ulid), required("name", v.name), optional("mime_type", v.mime_type),
          required("size_bytes", v.size_bytes), defaulted("extension", v.extension),
          defaulted("folder_ulid", v.folder_ulid), defaulted("created_by", v.created_by),
          defaulted("created_at", v.created_at), defaulted("updated_at", v.updated_at),
          defaulted("thumbnail_url", v.thumbnail_url), required("version_number", v.version_number),
          defaulted("lock", v.lock)});
  note_replaced(r, before, "item", v.ulid);
}

void decode_json(Reader& r, ItemVersion& v) {
  record(r, "ItemVersion",
         {required("version_number", v.version_number), required("size_bytes", v.size_bytes),
          required("sha256", v.sha256), defaulted("comment", v.comment),
          defaulted("created_by", v.created_by), required("created_at", v.created_at),
          defaulted("is_current", v.is_current)});
}

namespace {
// Folder counts read null as 0.
void read_count(Reader& r, int64_t& out) { out = r.read_null() ? 0 : r.read_i64(); }
}  // namespace

void decode_json(Reader& r, Folder& v) {
  const uint64_t before = r.replaced();
  // The counts have their own reading function: `read_count` takes an explicit null as 0, while
  // `kDefault` covers an absent key.
  record(
      r, "Folder",
      {required("ulid", v.ulid), required("name", v.name), defaulted("parent_ulid", v.parent_ulid),
       defaulted("system_generated", v.system_generated), defaulted("private", v.is_private),
       json::field_with<&read_count>("items_count", json::Presence::kDefault, v.items_count),
       json::field_with<&read_count>("children_count", json::Presence::kDefault,
                                     v.children_count)});
  note_replaced(r, before, "folder", v.ulid);
}

namespace {

// The fields of a folder tree node, in declaration order (the order of the array form).
enum NodeField : size_t { kUlid, kName, kChildren, kHasChildren, kSystemGenerated, kNodeFields };
// Indexed by `NodeField`, like `kNodeRequired`. A new or moved field means changing the enum and
// both tables together, since the index also picks the bit in `seen` and the slot of the array
// form.
constexpr std::string_view kNodeKeys[kNodeFields] = {"ulid", "name", "children", "has_children",
                                                     "system_generated"};
constexpr bool kNodeRequired[kNodeFields] = {true, true, false, false, false};
constexpr std::string_view kNodeExpected = "struct FolderTreeNode";

// One open node (or the outer list) of the decoding loop.
struct NodeFrame {
  FolderTreeNode* node = nullptr;               // none: the outer list itself
  std::vector<FolderTreeNode>* list = nullptr;  // the list being read while `in_list`
  bool object_form = true;
  bool in_list = false;
  uint64_t seen = 0;      // object form: fields read so far
  size_t position = 0;    // array form: the next field
  bool replaced = false;  // a field of the node held invalid UTF-8
};

// Leaves a node's frame; the node is named when its own text held invalid UTF-8.
void end_node(const Reader& r, std::vector<NodeFrame>& stack) {
  // `f` points into the stack and is dead after `pop_back`, so the warning comes first. Zero can
  // stand for the earlier count because a set `replaced` flag means the reader's total is above
  // zero.
  const NodeFrame& f = stack.back();
  if (f.replaced && f.node) note_replaced(r, 0, "folder", f.node->ulid);
  stack.pop_back();
}

void read_node_scalar(Reader& r, FolderTreeNode& node, size_t field) {
  switch (field) {
    case kUlid:
      json::read(r, node.ulid);
      return;
    case kName:
      json::read(r, node.name);
      return;
    case kHasChildren:
      json::read(r, node.has_children);
      return;
    case kSystemGenerated:
      json::read(r, node.system_generated);
      return;
    default:
      return;
  }
}

// Opens the node that comes next (object or array form) and pushes its frame.
void begin_node(Reader& r, FolderTreeNode& node, std::vector<NodeFrame>& stack) {
  // `peek` picks the form: an object is read by key, an array by position, and any other kind is a
  // type error. Nothing is pushed when opening fails.
  const json::Kind kind = r.peek();
  if (kind == json::Kind::kObject) {
    if (r.begin_object(kNodeExpected)) stack.push_back({&node, nullptr, true});
  } else if (kind == json::Kind::kArray) {
    if (r.begin_array(kNodeExpected)) stack.push_back({&node, nullptr, false});
  } else {
    r.fail_type(kNodeExpected);
  }
}

// Opens a list of nodes for `frame` to fill.
void begin_list(Reader& r, std::vector<FolderTreeNode>& list, NodeFrame& frame) {
  list.clear();
  if (!r.begin_array("a sequence")) return;
  frame.list = &list;
  frame.in_list = true;
}

// Reads a node (`single`) or a list of nodes (`list`) with the same rules and messages as
// `json::record`, looping over an explicit stack instead of recursing per level.
void read_tree(Reader& r, FolderTreeNode* single, std::vector<FolderTreeNode>* list) {
  if (!r.ok()) return;
  std::vector<NodeFrame> stack;
  // Callers pass exactly one of the two pointers. A list starts with an outer frame that has no
  // node.
  if (single) {
    begin_node(r, *single, stack);
  } else {
    NodeFrame outer;
    begin_list(r, *list, outer);
    if (outer.in_list) stack.push_back(outer);
  }
  std::string key;
  // Each round takes one step for the top frame: open the next child, leave a list, or read one
  // field. For a list whose node has one child the stack grows to outer, node, child and shrinks
  // in reverse. An error ends the loop with frames still stacked.
  while (!stack.empty() && r.ok()) {
    NodeFrame& f = stack.back();
    if (f.in_list) {
      if (r.next_element()) {
        // The reference stays good while the child is read: this list grows again only when its
        // own frame is back on top, after the child's frame is gone.
        FolderTreeNode& child = f.list->emplace_back();
        begin_node(r, child, stack);  // `f` may move: not used again in this round
        continue;
      }
      if (!r.ok()) break;
      // A node whose children are done goes back to reading its fields in the same frame; the
      // outer list has no node and is popped, which ends the loop.
      f.in_list = false;
      if (!f.node) stack.pop_back();
      continue;
    }
    FolderTreeNode& node = *f.node;
    size_t field = 0;
    if (f.object_form) {
      if (!r.next_key(key)) {
        if (!r.ok()) break;
        // Fields may come in any order, so the required ones are checked at the end. With only the
        // ulid read, `seen` is 1, bit 1 is clear, and the error names `name` at the closing brace
        // just consumed.
        for (size_t i = 0; i < kNodeFields; ++i) {
          if (kNodeRequired[i] && !(f.seen & (uint64_t{1} << i))) {
            r.fail_at(r.consumed() - 1, fmt::format("missing field `{}`", kNodeKeys[i]));
            break;
          }
        }
        end_node(r, stack);
        continue;
      }
      size_t i = 0;
      while (i < kNodeFields && kNodeKeys[i] != key) ++i;
      if (i == kNodeFields) {
        // Unknown keys are passed over, but bad text inside them still marks this node.
        const uint64_t before = r.replaced();
        r.skip();
        f.replaced = f.replaced || r.replaced() != before;
        continue;
      }
      const uint64_t bit = uint64_t{1} << i;
      // This covers `children` as well, whose second list would otherwise clear the first.
      if (f.seen & bit) {
        r.fail(fmt::format("duplicate field `{}`", key));
        break;
      }
      f.seen |= bit;
      field = i;
    } else {
      if (f.position == kNodeFields) {
        if (r.next_element()) {
          r.fail(fmt::format("invalid length: more than {} elements, expected {} with {} elements",
                             kNodeFields, kNodeExpected, kNodeFields));
        }
        end_node(r, stack);
        continue;
      }
      if (!r.next_element()) {
        if (!r.ok()) break;
        // A short array is fine when the rest is not required: after two elements the scan from 2
        // finds nothing, after one it stops at 1, the slot of `name`.
        for (size_t j = f.position; j < kNodeFields; ++j) {
          if (kNodeRequired[j]) {
            r.fail_at(r.consumed() - 1,
                      fmt::format("invalid length {}: array too short, no element at position {}, "
                                  "expected {} with {} elements",
                                  f.position, j, kNodeExpected, kNodeFields));
            break;
          }
        }
        end_node(r, stack);
        continue;
      }
      field = f.position++;
    }
    if (field == kChildren) {
      // Only switches the frame to list mode; later rounds read the elements. Since the counter is
      // compared around scalars and skipped values, bad text in a child does not mark its parent.
      begin_list(r, node.children, f);
    } else {
      const uint64_t before = r.replaced();
      read_node_scalar(r, node, field);
      f.replaced = f.replaced || r.replaced() != before;
    }
  }
}

}  // namespace

void decode_json(Reader& r, FolderTreeNode& v) { read_tree(r, &v, nullptr); }

void read_folder_nodes(Reader& r, std::vector<FolderTreeNode>& out) {
  read_tree(r, nullptr, &out);
  // A failed read hands back an empty list, not the part of the tree read so far.
  if (!r.ok()) out.clear();
}

void decode_json(Reader& r, Cursor& v) { record(r, "Cursor", {required("cursor", v.cursor)}); }

void decode_json(Reader& r, ChangeEvent& v) {
  const uint64_t before = r.replaced();
  record(r, "ChangeEvent",
         {required("id", v.id), required("type", v.type), optional("item_ulid", v.item_ulid),
          optional("folder_ulid", v.folder_ulid), optional("actor", v.actor),
          defaulted("payload", v.payload), required("occurred_at", v.occurred_at)});
  // Names the event by its item, else its folder, else its own number, so the warning has an id in
  // each case.
  note_replaced(r, before, v.item_ulid ? "item" : "folder",
                v.item_ulid.value_or(v.folder_ulid.value_or(std::to_string(v.id))));
}

void decode_json(Reader& r, ChangesResponse& v) {
  record(r, "ChangesResponse",
         {required("data", v.data), required("next_cursor", v.next_cursor),
          required("has_more", v.has_more)});
}

void decode_json(Reader& r, DeviceInfo& v) {
  record(r, "DeviceInfo",
         {required("id", v.id), required("name", v.name), required("device_os", v.device_os),
          required("device_hostname", v.device_hostname), defaulted("app_version", v.app_version),
          defaulted("last_used_at", v.last_used_at), defaulted("scopes", v.scopes)});
}

void decode_json(Reader& r, DevicePairResponse& v) {
  record(r, "DevicePairResponse", {required("token", v.token), required("device", v.device)});
}

void decode_json(Reader& r, WebLoginResponse& v) {
  record(r, "WebLoginResponse",
         {required("login_url", v.login_url), defaulted("expires_at", v.expires_at)});
}

void decode_json(Reader& r, Subscription& v) {
  record(r, "Subscription",
         {optional("folder_ulid", v.folder_ulid),
          defaulted("include_subfolders", v.include_subfolders)});
}

void decode_json(Reader& r, SubscriptionsReplaced& v) {
  record(r, "SubscriptionsReplaced", {required("data", v.data), defaulted("rejected", v.rejected)});
}

void decode_json(Reader& r, UploadState& v) {
  record(r, "UploadState",
         {required("upload_id", v.upload_id), required("status", v.status),
          defaulted("filename", v.filename), defaulted("total_size_bytes", v.total_size_bytes),
          required("chunk_size_bytes", v.chunk_size_bytes),
          required("total_chunks", v.total_chunks), defaulted("received_chunks", v.received_chunks),
          defaulted("missing_chunks", v.missing_chunks), defaulted("expires_at", v.expires_at),
          defaulted("completed_at", v.completed_at), defaulted("item", v.item),
          defaulted("version_number", v.version_number), defaulted("was_conflict", v.was_conflict),
          defaulted("original_item_ulid", v.original_item_ulid),
          defaulted("error_code", v.error_code)});
}

void decode_json(Reader& r, PageMeta& v) {
  record(r, "PageMeta",
         {defaulted("current_page", v.current_page), defaulted("last_page", v.last_page),
          defaulted("per_page", v.per_page), defaulted("total", v.total)});
}

bool has_next_page(const std::optional<PageMeta>& meta) {
  // Without meta there is no next page; page 3 of 3 gives false, page 2 of 3 true.
  return meta && meta->current_page < meta->last_page;
}

nlohmann::ordered_json to_json(const Subscription& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["folder_ulid"] = s.folder_ulid ? nlohmann::ordered_json(*s.folder_ulid) : nullptr;
  j["include_subfolders"] = s.include_subfolders;
  return j;
}

nlohmann::ordered_json to_json(const SubscriptionsReplaced& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& sub : s.data) data.push_back(to_json(sub));
  nlohmann::ordered_json rejected = nlohmann::ordered_json::array();
  // Each rejected entry is printed and parsed again to become ordered JSON. `dump` throws on
  // invalid UTF-8 by default; the replace handler writes U+FFFD instead.
  for (const auto& v : s.rejected)
    rejected.push_back(nlohmann::ordered_json::parse(
        v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  j["data"] = std::move(data);
  j["rejected"] = std::move(rejected);
  return j;
}

nlohmann::ordered_json to_json(const CreateUploadRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["filename"] = r.filename;
  j["size"] = r.size;
  j["sha256"] = r.sha256;
  // Absent options leave their key out, unlike the explicit null a `Subscription` writes for its
  // folder. Insertion order is the order sent.
  if (r.mime) j["mime"] = *r.mime;
  if (r.folder_ulid) j["folder_ulid"] = *r.folder_ulid;
  if (r.target_item_ulid) j["target_item_ulid"] = *r.target_item_ulid;
  if (r.parent_version_id) j["parent_version_id"] = *r.parent_version_id;
  j["chunk_size"] = r.chunk_size;
  return j;
}

}  // namespace ovra_api
