// Many clients at once: renames over HTTP, uploads, seeding from the test thread and a reader of
// the change feed, all against one service. The feed must come out whole and in order.
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

// Lets renames, direct seeding and uploads run at the same time while a reader pages through the
// change feed. Each change is expected to add one event with the next id, so the cursor, the
// events read and the items in the folder can be checked against plain sums. The main thread joins
// the writers before it sets the flag and joins the reader after that, which lets the reader
// finish with a complete feed.
class ConcurrencyTest : public FakeServiceTest {};

TEST_F(ConcurrencyTest, ConcurrentChangesKeepTheFeedWholeAndOrdered) {
  constexpr int kRenamers = 4;
  constexpr int kRenames = 15;
  constexpr int kSeeded = 20;
  auto folder = svc.create_folder("Busy");
  std::vector<std::string> items;
  for (int i = 0; i < kRenamers; ++i) {
    items.push_back(svc.create_item(folder, "r" + std::to_string(i), "x"));
  }
  // Taken after the setup, so the events of the folder and the first items are not counted.
  const int64_t start = svc.cursor();

  std::atomic<bool> writers_done{false};
  std::vector<int64_t> read_ids;
  std::thread reader([&] {
    int64_t since = start;
    bool last_round = false;
    while (true) {
      // Read before the page is requested. If it were read afterwards, a change made between the
      // page and the flag could be missed.
      bool done = writers_done.load();
      auto page = get("/api/v2/sync/changes?since=" + std::to_string(since) + "&limit=7").json();
      for (const auto& e : page["data"]) read_ids.push_back(e["id"]);
      since = page["next_cursor"];
      // While more pages wait, the flag does not matter. With 7 events to a page, 100 events take
      // at least 15 requests.
      if (page["has_more"].get<bool>()) continue;
      if (last_round) break;
      last_round = done;  // one more round after the writers stopped
    }
  });

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kRenamers; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRenames; ++i) {
        Json body{{"name", "r" + std::to_string(w) + "-" + std::to_string(i)}};
        // Each thread renames its own item, so the renames of one item come in a known order.
        if (send_json("PATCH", "/api/v2/files/items/" + items[static_cast<std::size_t>(w)], body)
                .status != 200) {
          ++failures;
        }
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < kSeeded; ++i) svc.create_item(folder, "s" + std::to_string(i), "y");
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kSeeded; ++i) {
      // A file of size 0 has no chunks to send, so creating and completing the upload is enough.
      Json create{{"filename", "u" + std::to_string(i)},
                  {"size", 0},
                  {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                  {"folder_ulid", folder},
                  {"chunk_size", 1048576}};
      auto made = send_json("POST", "/api/v2/files/uploads", create);
      if (made.status != 201) {
        ++failures;
        continue;
      }
      std::string id = made.json()["data"]["upload_id"];
      if (call("POST", "/api/v2/files/uploads/" + id + "/complete").status != 200) ++failures;
    }
  });
  for (auto& t : writers) t.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  // 4 * 15 renames and 2 * 20 new items make 100 events.
  const int64_t expected = kRenamers * kRenames + 2 * kSeeded;
  EXPECT_EQ(svc.cursor(), start + expected);
  // Every event once, in id order, without gaps, as the reader saw it.
  ASSERT_EQ(read_ids.size(), static_cast<std::size_t>(expected));
  for (std::size_t i = 0; i < read_ids.size(); ++i) {
    EXPECT_EQ(read_ids[i], start + 1 + static_cast<int64_t>(i));
  }
  // Renames add no items: 4 + 2 * 20 gives 44.
  EXPECT_EQ(svc.items(folder).size(), static_cast<std::size_t>(kRenamers + 2 * kSeeded));
  for (int w = 0; w < kRenamers; ++w) {
    // The last rename must win, so item 0 ends as "r0-14".
    EXPECT_EQ(svc.item(items[static_cast<std::size_t>(w)])->name,
              "r" + std::to_string(w) + "-" + std::to_string(kRenames - 1));
  }
  EXPECT_EQ(svc.requests("PATCH", "api/v2/files/items/*").size(),
            static_cast<std::size_t>(kRenamers * kRenames));
}

}  // namespace
}  // namespace ovra_fake::testing
