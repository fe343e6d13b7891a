/*
 * Checks how the engine decides whether a remote folder is mirrored at once or held until someone
 * decides. `should_mirror_folder` goes by a stored decision first, then by an existing local
 * folder row or a threshold of zero, and sizes the folder through `remote_folder_size` only when
 * none of these settles it. A sum over the threshold stores a pending decision, which answers
 * later calls. The tests read the fake service's request log to prove whether a folder was sized,
 * so they clear it after any listing of their own.
 */
#include "ovra_sync/internal/folder_hold.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_state/store.h"
#include "poll_fixture.h"

namespace ovra_sync::testing {
namespace {

constexpr const char* kItemsGlob = "api/v2/files/folders/*/items";

class FolderHoldTest : public PollFixture {
 protected:
  void SetUp() override {
    PollFixture::SetUp();
    // Ten bytes let tiny items fall on either side of the limit: 5 + 5 is mirrored, 5 + 6 is held.
    set_mirror(true, 10);
  }

  // Counts listing requests for all folders since the last `clear_requests`, so zero means the
  // answer came without sizing.
  size_t listings() { return svc_.requests("GET", kItemsGlob).size(); }

  // An empty result means no decision is stored; a failed store read also ends up empty, but fails
  // the test first.
  std::optional<std::string> decision(const std::string& folder) {
    auto d = ovra_state::store::get_folder_decision(store(), folder);
    EXPECT_TRUE(d);
    return d ? *d : std::nullopt;
  }

  // The fake's own reply for a folder's first page, for a test to reshape.
  nlohmann::json raw_listing(const std::string& folder) {
    // This request lands in the fake's log too, so callers clear the log before counting. The
    // limit of 100 matches what sizing asks for, which lets the body be replayed as its first
    // page.
    httplib::Client cli("127.0.0.1", svc_.port());
    auto res = cli.Get("/api/v2/files/folders/" + folder + "/items?page=1&limit=100",
                       {{"Authorization", "Bearer " + token_}});
    EXPECT_TRUE(res);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
};

TEST_F(FolderHoldTest, FolderAtTheThresholdIsMirrored) {
  const auto folder = svc_.create_folder("Docs");
  svc_.create_item(folder, "a", "12345");
  svc_.create_item(folder, "b", "67890");
  // The sum equals the threshold, and only a larger one holds a folder.
  EXPECT_TRUE(engine::should_mirror_folder(engine(), folder));
  EXPECT_FALSE(decision(folder));
  EXPECT_EQ(status().pending_folder_decisions, 0);
}

TEST_F(FolderHoldTest, FolderOverTheThresholdIsHeldOnce) {
  const auto folder = svc_.create_folder("Big");
  svc_.create_item(folder, "a", "12345");
  svc_.create_item(folder, "b", "678901");

  ovra_core::log::ScopedCapture capture;
  EXPECT_FALSE(engine::should_mirror_folder(engine(), folder));
  auto warned =
      capture.find("new remote folder exceeds the mirror threshold — waiting for a decision",
                   "ovra_sync::engine");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, ovra_core::log::Level::kWarn);
  EXPECT_EQ(*warned[0].field("folder"), "\"" + folder + "\"");
  EXPECT_EQ(*warned[0].field("bytes"), "11");

  auto pending = ovra_state::store::list_pending_folder_decisions(store());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].folder_ulid, folder);
  EXPECT_EQ((*pending)[0].name, folder);  // no local folder row to name it
  EXPECT_EQ((*pending)[0].size_bytes, 11);
  EXPECT_EQ((*pending)[0].decision, "pending");
  EXPECT_EQ(status().pending_folder_decisions, 1);

  // The next event of the folder is answered from its decision, without sizing it again.
  svc_.clear_requests();
  EXPECT_FALSE(engine::should_mirror_folder(engine(), folder));
  EXPECT_EQ(listings(), 0u);
  // The capture still holds the first warning, so a count of one shows that the second call logged
  // nothing.
  EXPECT_EQ(capture.find("new remote folder exceeds the mirror threshold — waiting for a decision")
                .size(),
            1u);
}

TEST_F(FolderHoldTest, DecisionsOverrideEverythingElse) {
  struct Case {
    const char* decision;
    bool known_locally;
    bool answer;
  };
  // "pending" and "exclude" win even over a known folder, which would otherwise be mirrored.
  // "Sync" shows that the match is exact: any text but "sync" here means no.
  const std::vector<Case> cases = {
      {"sync", false, true},    {"pending", false, false}, {"exclude", false, false},
      {"pending", true, false}, {"exclude", true, false},  {"Sync", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decision) + (c.known_locally ? " known" : " new"));
    const auto folder =
        svc_.create_folder(std::string(c.decision) + std::to_string(c.known_locally));
    // At 23 bytes the folder is over the threshold, so the yes for "sync" can't come from its
    // size.
    svc_.create_item(folder, "big", "far more than ten bytes");
    ASSERT_TRUE(ovra_state::store::add_folder_decision(store(), folder, "F", 99, c.decision));
    if (c.known_locally) {
      ASSERT_TRUE(ovra_state::store::upsert_folder(
          store(), {folder, "F", std::nullopt, engine::path_text(root_ / "F")}));
    }
    svc_.clear_requests();
    EXPECT_EQ(engine::should_mirror_folder(engine(), folder), c.answer);
    EXPECT_EQ(listings(), 0u);
  }
}

TEST_F(FolderHoldTest, KnownFolderOrHoldOffAnswersWithoutSizing) {
  const auto known = svc_.create_folder("Known");
  svc_.create_item(known, "big", "far more than ten bytes");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {known, "Known", std::nullopt, engine::path_text(root_ / "Known")}));
  EXPECT_TRUE(engine::should_mirror_folder(engine(), known));

  const auto fresh = svc_.create_folder("Fresh");
  svc_.create_item(fresh, "big", "far more than ten bytes");
  // Zero switches holding off; it does not mean that every non-empty folder is held.
  set_mirror(true, 0);
  EXPECT_TRUE(engine::should_mirror_folder(engine(), fresh));
  EXPECT_EQ(listings(), 0u);
  EXPECT_FALSE(decision(fresh));
}

TEST_F(FolderHoldTest, UnsetThresholdIsFiveHundredMebibytes) {
  set_mirror(true, std::nullopt);
  // 500 * 1024 * 1024 = 524,288,000.
  EXPECT_EQ(engine::mirror_threshold(engine()), 524'288'000);
  // 2^63 is one more than INT64_MAX, so it is clamped; wrapped to a negative number, it would put
  // every folder over the threshold.
  set_mirror(true, uint64_t{1} << 63);
  EXPECT_EQ(engine::mirror_threshold(engine()), INT64_MAX);
}

TEST_F(FolderHoldTest, SizingStopsOnceTheSumPassesTheThreshold) {
  const auto folder = svc_.create_folder("Many");
  for (int i = 0; i < 300; ++i) svc_.create_item(folder, "f" + std::to_string(1000 + i), "x");

  struct Case {
    int64_t threshold;
    int64_t total;
    size_t pages;
  };
  // The sum is compared after each whole page of 100 one-byte items. With 150, page one gives 100
  // and page two 200, which ends it; with 1000 the pages run out at 300. After an early stop the
  // total is therefore only a lower bound.
  for (const Case c :
       {Case{50, 100, 1}, Case{150, 200, 2}, Case{250, 300, 3}, Case{1000, 300, 3}}) {
    SCOPED_TRACE(c.threshold);
    svc_.clear_requests();
    auto [name, total] = engine::remote_folder_size(engine(), folder, c.threshold);
    EXPECT_EQ(name, folder);
    EXPECT_EQ(total, c.total);
    auto requests = svc_.requests("GET", kItemsGlob);
    ASSERT_EQ(requests.size(), c.pages);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].param("page"), std::to_string(i + 1));
      EXPECT_EQ(requests[i].param("limit"), "100");
    }
  }
}

TEST_F(FolderHoldTest, FailedPageEndsSizingWithWhatWasCounted) {
  const auto folder = svc_.create_folder("Many");
  for (int i = 0; i < 150; ++i) svc_.create_item(folder, "f" + std::to_string(1000 + i), "x");
  // The first page is answered with the fake's own reply, every later request fails.
  const auto page1 = raw_listing(folder);
  svc_.clear_requests();
  svc_.inject({"GET", kItemsGlob, 1, {.status = 200, .body = page1.dump()}});
  svc_.inject({"GET", kItemsGlob, 0, {.status = 500}});
  EXPECT_EQ(engine::remote_folder_size(engine(), folder, 1000).second, 100);
  EXPECT_EQ(svc_.requests("GET", kItemsGlob).size(), 2u);

  // With the first page failing nothing is counted, and the new folder is mirrored.
  EXPECT_TRUE(engine::should_mirror_folder(engine(), folder));
  // The sum of 0 is not over the threshold, and no decision is stored for a folder whose size
  // could not be read.
  EXPECT_FALSE(decision(folder));
}

TEST_F(FolderHoldTest, NegativeSizesAddNothingAndAReplyWithoutMetaIsOnePage) {
  const auto folder = svc_.create_folder("Odd");
  for (int i = 0; i < 150; ++i) svc_.create_item(folder, "f" + std::to_string(1000 + i), "xy");
  auto body = raw_listing(folder);
  ASSERT_EQ(body["data"].size(), 100u);
  body["data"][0]["size_bytes"] = -1000;
  body["data"][1]["size_bytes"] = 0;
  // Without `meta` nothing announces a second page, so sizing stops after one although the folder
  // holds 150 items.
  body.erase("meta");
  svc_.clear_requests();
  svc_.inject({"GET", kItemsGlob, 1, {.status = 200, .body = body.dump()}});
  auto [name, total] = engine::remote_folder_size(engine(), folder, 1000);
  // Of the 100 entries, 98 count two bytes each, giving 196; adding the -1000 as it stands would
  // give -804.
  EXPECT_EQ(total, 98 * 2);
  EXPECT_EQ(svc_.requests("GET", kItemsGlob).size(), 1u);
}

TEST_F(FolderHoldTest, NameComesFromTheFolderRow) {
  const auto folder = svc_.create_folder("Remote name");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {folder, "Local name", std::nullopt, engine::path_text(root_ / "x")}));
  // The local row's name wins over the server's; without a row the folder's id stands in, as the
  // tests above expect.
  EXPECT_EQ(engine::remote_folder_size(engine(), folder, 10).first, "Local name");
}

}  // namespace
}  // namespace ovra_sync::testing
