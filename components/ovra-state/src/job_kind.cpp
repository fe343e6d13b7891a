/*
 * Turns a JobKind into JSON text and back. to_json writes an object whose `kind` member names the
 * variant, followed by that variant's own fields. from_json takes this object form and also an
 * array form, and looks at the first value to choose between them. An object is read twice,
 * because `kind` may stand after the fields whose meaning depends on it: the first pass creates an
 * empty variant, the second fills it. Reader errors leave through decode_error.
 */
#include "ovra_state/job_kind.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "ovra_core/json.h"

namespace ovra_state {
namespace {

namespace json = ovra_core::json;
using ovra_core::Error;
using ovra_core::Result;

// kind_text indexes this table with the variant's index, so the order must be that of the
// alternatives in JobKind's variant. The same six texts stand again in variant_of and
// unknown_kind, and must change together.
constexpr std::array<std::string_view, 6> kKinds = {"download",     "upload",         "apply_move",
                                                    "apply_delete", "refresh_folder", "local_move"};

// An absent value is written as an explicit null, so the member stays in the object.
nlohmann::ordered_json optional_value(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

Error decode_error(const json::DecodeError& e) { return Error::from(e, e.to_string()); }

// The variant's fields, in declaration order, bound to `job`.
std::vector<json::FieldRef> fields_of(JobKind& job) {
  // The refs point into the alternative that `job` holds now, so they are good only while `job`
  // lives and keeps that alternative.
  return std::visit(
      [](auto& v) -> std::vector<json::FieldRef> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JobKind::Upload>) {
          return {json::required("local_path", v.local_path),
                  json::optional("target_item_ulid", v.target_item_ulid),
                  json::optional("folder_ulid", v.folder_ulid)};
        } else if constexpr (std::is_same_v<T, JobKind::RefreshFolder>) {
          return {json::optional("folder_ulid", v.folder_ulid)};
        } else if constexpr (std::is_same_v<T, JobKind::LocalMove>) {
          return {json::required("item_ulid", v.item_ulid),
                  json::required("from_path", v.from_path), json::required("to_path", v.to_path)};
        } else {
          // Download, apply_move and apply_delete share this branch. A new variant without a
          // branch of its own lands here too and compiles only if it has an item_ulid.
          return {json::required("item_ulid", v.item_ulid)};
        }
      },
      job.value);
}

// Reads the object form's members of the variant (other members are skipped).
void record_fields(json::Reader& r, JobKind& job) {
  // The field lists repeat those of fields_of, so a field added to one must be added to the other,
  // or the two JSON forms drift apart.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JobKind::Upload>) {
          json::record(r, "JobKind::Upload",
                       {json::required("local_path", v.local_path),
                        json::optional("target_item_ulid", v.target_item_ulid),
                        json::optional("folder_ulid", v.folder_ulid)});
        } else if constexpr (std::is_same_v<T, JobKind::RefreshFolder>) {
          json::record(r, "JobKind::RefreshFolder", {json::optional("folder_ulid", v.folder_ulid)});
        } else if constexpr (std::is_same_v<T, JobKind::LocalMove>) {
          json::record(
              r, "JobKind::LocalMove",
              {json::required("item_ulid", v.item_ulid), json::required("from_path", v.from_path),
               json::required("to_path", v.to_path)});
        } else {
          json::record(r, "JobKind", {json::required("item_ulid", v.item_ulid)});
        }
      },
      job.value);
}

// The variant named by a kind text, or none.
std::optional<JobKind> variant_of(std::string_view kind) {
  // The match is exact, case included. The variant comes back with default fields, which the
  // caller still has to fill.
  if (kind == "download") return JobKind{JobKind::Download{}};
  if (kind == "upload") return JobKind{JobKind::Upload{}};
  if (kind == "apply_move") return JobKind{JobKind::ApplyMove{}};
  if (kind == "apply_delete") return JobKind{JobKind::ApplyDelete{}};
  if (kind == "refresh_folder") return JobKind{JobKind::RefreshFolder{}};
  if (kind == "local_move") return JobKind{JobKind::LocalMove{}};
  return std::nullopt;
}

std::string unknown_kind(std::string_view kind) {
  return fmt::format(
      "unknown variant `{}`, expected one of `download`, `upload`, `apply_move`, `apply_delete`, "
      "`refresh_folder`, `local_move`",
      kind);
}

constexpr std::string_view kExpectedKind = "a kind text";
constexpr std::string_view kExpectedJob = "a JobKind object";

// ["kind", field, ...] with every field of the variant, in order.
Result<JobKind> decode_array(std::string_view text) {
  json::Reader r(text);
  std::optional<JobKind> job;
  if (r.begin_array(kExpectedJob)) {
    if (!r.next_element()) {
      // next_element gives false both at the end of the array and on a syntax error. Only while
      // ok() still holds is this the empty array `[]`.
      if (r.ok()) r.fail_at(r.consumed() - 1, "invalid length 0, expected a kind text and fields");
    } else {
      // Taken before the text is read, so that an unknown kind is reported where its text begins
      // and not behind it.
      const size_t at = r.offset();
      std::string kind = r.read_string(kExpectedKind);
      if (r.ok()) {
        job = variant_of(kind);
        if (!job) r.fail_at(at, unknown_kind(kind));
      }
      if (job) {
        const auto fields = fields_of(*job);
        for (size_t i = 0; i < fields.size() && r.ok(); ++i) {
          if (!r.next_element()) {
            if (r.ok()) {
              // The count is the kind plus the i fields already read. For ["local_move", "A",
              // "/x"] the third field is missing at i = 2, which gives "invalid length 3, expected
              // 4 elements". Optional fields must hold their place as well: ["upload", "/a"] fails
              // with length 2 of 4.
              r.fail_at(r.consumed() - 1, fmt::format("invalid length {}, expected {} elements",
                                                      i + 1, fields.size() + 1));
            }
            break;
          }
          fields[i].read(r, fields[i].target);
        }
        // One element too many is an error, not ignored: ["download", "A", "B"] gives "more than 2
        // elements".
        if (r.ok() && r.next_element()) {
          r.fail(fmt::format("invalid length: more than {} elements", fields.size() + 1));
        }
      }
    }
  }
  r.finish();
  if (!r.ok()) return std::unexpected(decode_error(*r.error()));
  return std::move(*job);
}

}  // namespace

std::string_view JobKind::kind_text() const { return kKinds[value.index()]; }

Result<std::string> JobKind::to_json() const {
  // An ordered_json keeps the order of insertion, so equal jobs give equal text. A comparison of
  // payloads as text, like the one in kEnqueueOnce, depends on that.
  nlohmann::ordered_json j;
  j["kind"] = std::string(kind_text());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Upload>) {
          j["local_path"] = v.local_path;
          j["target_item_ulid"] = optional_value(v.target_item_ulid);
          j["folder_ulid"] = optional_value(v.folder_ulid);
        } else if constexpr (std::is_same_v<T, RefreshFolder>) {
          // Without a folder the whole result is {"kind":"refresh_folder","folder_ulid":null}.
          j["folder_ulid"] = optional_value(v.folder_ulid);
        } else if constexpr (std::is_same_v<T, LocalMove>) {
          j["item_ulid"] = v.item_ulid;
          j["from_path"] = v.from_path;
          j["to_path"] = v.to_path;
        } else {
          j["item_ulid"] = v.item_ulid;
        }
      },
      value);
  // dump() throws when a string is not valid UTF-8, which a file path can be. The exception is
  // turned into an error result here.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return ovra_core::fail(fmt::format("encoding job payload: {}", e.what()));
  }
}

Result<JobKind> JobKind::from_json(std::string_view text) {
  {
    // The probe only looks at the first value; each decoder starts a reader of its own from the
    // beginning of the text.
    json::Reader probe(text);
    if (probe.peek() == json::Kind::kArray) return decode_array(text);
  }
  // First pass: the tag, wherever it stands among the members; checks the whole syntax too.
  json::Reader r(text);
  std::optional<JobKind> job;
  if (r.begin_object(kExpectedJob)) {
    bool seen = false;
    std::string key;
    while (r.next_key(key)) {
      if (key != "kind") {
        r.skip();
        continue;
      }
      // The loop runs on after the tag is found, so a second `kind` is refused even when it
      // repeats the same value.
      if (seen) {
        r.fail("duplicate field `kind`");
        break;
      }
      seen = true;
      const size_t at = r.offset();
      std::string kind = r.read_string(kExpectedKind);
      if (!r.ok()) break;
      job = variant_of(kind);
      if (!job) {
        r.fail_at(at, unknown_kind(kind));
        break;
      }
    }
    if (r.ok() && !seen) r.fail_at(r.consumed() - 1, "missing field `kind`");
  }
  r.finish();
  // The use of `job` below rests on this check: a missing, repeated or unknown kind has set an
  // error by now, so past this point `job` holds a variant.
  if (!r.ok()) return std::unexpected(decode_error(*r.error()));

  // Second pass: the variant's own fields; other members, "kind" among them, are skipped.
  json::Reader fields_reader(text);
  // Fills the empty variant in place. Faults in the fields themselves, such as a missing required
  // one, come up only in this pass.
  record_fields(fields_reader, *job);
  fields_reader.finish();
  if (!fields_reader.ok()) return std::unexpected(decode_error(*fields_reader.error()));
  return std::move(*job);
}

}  // namespace ovra_state
