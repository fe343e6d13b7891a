/*
 * Fills a model with a small fixed tree of folders and files, all made by the other user, and
 * generates the bytes of the larger ones. Parents are created before what goes into them, since
 * each step needs the ULID returned by an earlier one. A refusal by the model ends in an exception
 * rather than in a half-noticed gap.
 */
#include "demo.h"

#include <stdexcept>

namespace ovra_fake {

std::string generated_content(int64_t size, uint32_t seed) {
  if (size < 0) throw std::invalid_argument("negative size");
  std::string out(static_cast<std::size_t>(size), '\0');
  // Seed 0 starts at 1. From a state of 0 the shifts below would yield nothing but zeros.
  uint32_t x = seed * 2654435761u + 1u;
  for (char& c : out) {
    // Each step works on the result of the one before, so their order is part of the repeatable
    // pattern.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

namespace {

std::string must_folder(State& s, std::string name, std::optional<std::string> parent,
                        bool system_generated = false) {
  auto f = s.create_folder(std::move(name), std::move(parent), kOtherUser, system_generated, false);
  if (!f) throw std::runtime_error("demo folder refused");
  return (*f)->ulid;
}

std::string must_item(State& s, const std::string& folder, std::string name, std::string content) {
  auto data = std::make_shared<const std::string>(std::move(content));
  auto it = s.create_item(folder, std::move(name), data, kOtherUser, std::nullopt);
  if (!it) throw std::runtime_error("demo item refused");
  return (*it)->ulid;
}

}  // namespace

void seed_demo(State& s) {
  auto docs = must_folder(s, "Dokumente", std::nullopt);
  auto reports = must_folder(s, "Berichte", docs);
  auto photos = must_folder(s, "Fotos", std::nullopt);
  auto shared = must_folder(s, "Geteilt", std::nullopt, true);
  must_folder(s, "Leer", std::nullopt);

  must_item(s, docs, "Willkommen.txt", "Hallo! Diese Dateien kommen vom Testdienst.\n");
  must_item(s, docs, "leer.txt", "");
  auto notes = must_item(s, docs, "Notizen.md", "# Notizen\n\n- erste Fassung\n");
  // Gives this item a second version, so the demo has a history to show.
  s.add_version(notes, std::make_shared<const std::string>("# Notizen\n\n- zweite Fassung\n"),
                kOtherUser, std::string("überarbeitet"));
  must_item(s, reports, "Quartal 1.pdf", generated_content(180 * 1024, 1));
  must_item(s, reports, "Tabelle.xlsx", generated_content(40 * 1024, 2));
  // The odd 17 bytes keep the size from being a multiple of a round chunk size, which leaves a
  // short last chunk.
  must_item(s, photos, "Strand.jpg", generated_content(3 * 1024 * 1024 + 17, 3));
  must_item(s, photos, "Video.mp4", generated_content(24 * 1024 * 1024, 4));
  auto plan = must_item(s, shared, "Plan.docx", generated_content(64 * 1024, 5));
  s.lock_item(plan, kOtherUser, 3600);
}

}  // namespace ovra_fake
