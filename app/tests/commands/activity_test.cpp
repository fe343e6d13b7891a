/*
 * Exercises get_activity_log against a real job store in a scratch home. Jobs go into the store
 * directly through ovra_state::store, and the command finds them only once that store has been set
 * as app_->active_store. Until then its answer is an empty list, so a test that expects entries or
 * a query error has to set the active store first.
 */
#include "app/commands/activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovra_state/store.h"
#include "test_env.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

class CommandsActivityTest : public testing::ScratchHome {
 protected:
  void SetUp() override {
    app_ = AppContext::create(settings::Settings::defaults());
    auto store = ovra_state::store::open(root() / "state.db");
    ASSERT_TRUE(store) << store.error().full_message();
    store_ = *store;
  }

  // A failed insert is recorded and yields id 0, so the calling test runs on and reports its own
  // mismatch as well.
  int64_t enqueue(std::string_view kind) {
    auto id = ovra_state::store::enqueue_job(*store_, kind, R"({"kind":"x"})");
    EXPECT_TRUE(id) << id.error().full_message();
    return id.value_or(0);
  }

  commands::CommandContext ctx() const { return {app_, nullptr, "settings", ""}; }

  // A failed call falls back to a JSON null, which differs from an empty array, so it can't pass
  // as an empty log.
  Json log() {
    auto reply = get_activity_log(ctx());
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(Json());
  }

  std::shared_ptr<AppContext> app_;
  std::optional<ovra_state::Store> store_;
};

TEST_F(CommandsActivityTest, NoRunningAccountOrNoJobsIsAnEmptyList) {
  EXPECT_EQ(log(), Json::array());
  app_->active_store.set(*store_);
  EXPECT_EQ(log(), Json::array());
}

TEST_F(CommandsActivityTest, EntriesCarryTheFiveKeysInAlphabeticalOrder) {
  const int64_t pending = enqueue("download");
  const int64_t done = enqueue("upload");
  const int64_t failed = enqueue("refresh_folder");
  ASSERT_TRUE(ovra_state::store::mark_job_done(*store_, done));
  // Ten failures give a job up.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ovra_state::store::mark_job_failed(*store_, failed, "HTTP 500: kaputt", 0));
  }
  app_->active_store.set(*store_);

  // The entries stand in reverse order of queuing: failed, done, pending. Comparing the dumped
  // text rather than the values also pins the key order, which ordered_json keeps from parsing.
  Json expected = Json::parse(
      "[{\"attempts\":10,\"id\":" + std::to_string(failed) +
      ",\"kind\":\"refresh_folder\",\"last_error\":\"HTTP 500: kaputt\",\"state\":\"failed\"},"
      "{\"attempts\":0,\"id\":" +
      std::to_string(done) +
      ",\"kind\":\"upload\",\"last_error\":null,\"state\":\"done\"},"
      "{\"attempts\":0,\"id\":" +
      std::to_string(pending) +
      ",\"kind\":\"download\",\"last_error\":null,\"state\":\"pending\"}]");
  EXPECT_EQ(log().dump(), expected.dump());
}

TEST_F(CommandsActivityTest, ShowsTheHundredNewestJobsNewestFirst) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(enqueue("apply_move"));
  app_->active_store.set(*store_);
  Json entries = log();
  ASSERT_EQ(entries.size(), 100u);
  for (size_t i = 0; i < entries.size(); ++i) {
    // With 150 ids, entry 0 must be ids[149] and entry 99 must be ids[50]; the 50 oldest jobs are
    // left out.
    EXPECT_EQ(entries[i]["id"], ids[ids.size() - 1 - i]) << i;
  }
}

TEST_F(CommandsActivityTest, AFailedQueryAnswersWithTheStoresMessage) {
  {
    // The inner block ends the test's hold on the pooled connection before the command runs its
    // own query, which then fails on the dropped table.
    auto conn = store_->pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("DROP TABLE jobs"));
  }
  app_->active_store.set(*store_);
  auto reply = get_activity_log(ctx());
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().find("jobs"), std::string::npos) << reply.error();
}

}  // namespace
}  // namespace app::commands
