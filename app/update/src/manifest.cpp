/*
 * Turns the update manifest's JSON into a Release, or into an error that names the member at
 * fault. Version, notes and date come from the top level; address, signature and size come from
 * the entry of the wanted platform, or from the top level when there is no `platforms`. Nothing is
 * fetched or verified here: the signature is passed on as text.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

namespace update {
namespace {

using Json = nlohmann::json;

// Null counts as missing. A missing optional member gives an empty string, so callers cannot tell
// it from one that is present but empty.
std::expected<std::string, std::string> text_member(const Json& obj, const char* key,
                                                    std::string_view where, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) {
      return std::unexpected("the update manifest has no `" + std::string(key) + "`" +
                             std::string(where));
    }
    return std::string();
  }
  if (!it->is_string()) {
    return std::unexpected("the update manifest's `" + std::string(key) + "`" + std::string(where) +
                           " is not a string");
  }
  return it->get<std::string>();
}

bool is_https(std::string_view url) {
  if (url.size() <= 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "https://";
}

}  // namespace

std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view target) {
  Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("the update manifest is not valid JSON");
  if (!doc.is_object()) return std::unexpected("the update manifest is not a JSON object");
  Release r;
  auto version = text_member(doc, "version", "", true);
  if (!version) return std::unexpected(version.error());
  r.version = *version;
  auto notes = text_member(doc, "notes", "", false);
  if (!notes) return std::unexpected(notes.error());
  r.notes = *notes;
  auto date = text_member(doc, "pub_date", "", false);
  if (!date) return std::unexpected(date.error());
  r.pub_date = *date;

  // Points into `doc`, which must outlive it and stay unchanged; `where` only completes the error
  // texts.
  const Json* entry = &doc;
  std::string where;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) {
      return std::unexpected("the update manifest's `platforms` is not an object");
    }
    auto it = platforms->find(std::string(target));
    if (it == platforms->end() || !it->is_object()) {
      return std::unexpected("the update manifest has no entry for platform " +
                             std::string(target));
    }
    entry = &*it;
    where = " of platform " + std::string(target);
  }
  auto url = text_member(*entry, "url", where, true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_member(*entry, "signature", where, true);
  if (!signature) return std::unexpected(signature.error());
  // Refused here, before anyone is asked to install what could only fail or be swapped in transit.
  if (!is_https(*url)) {
    return std::unexpected("the update manifest's artefact address is not an https address: " +
                           *url);
  }
  r.url = *url;
  r.signature = *signature;
  // A missing or null size leaves r.size unset. Negative numbers and fractions, such as -1 or 1.5,
  // are refused rather than converted.
  if (auto size = entry->find("size"); size != entry->end() && !size->is_null()) {
    if (!size->is_number_unsigned()) {
      return std::unexpected("the update manifest's `size`" + where + " is not a byte count");
    }
    r.size = size->get<uint64_t>();
  }
  return r;
}

}  // namespace update
