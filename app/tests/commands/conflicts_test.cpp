/*
 * Checks listing and dismissing sync conflicts against a started runtime. Conflicts are written
 * straight into the runtime's store, the commands act on whatever store and engine are active, and
 * the results are read back through the command, the engine status or the store itself. Dismissing
 * a conflict has to change both the list and the open_conflicts count.
 */
#include "app/commands/conflicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/table.h"
#include "command_fixture.h"
#include "ovra_state/store.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;

class ConflictsCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // store() reads through runtime_, so the runtime has to be started before a test adds any
    // conflict.
    start_runtime(std::chrono::seconds(3600));
  }

  const ovra_state::Store& store() const { return runtime_->store; }

  // Takes the new row's id from the front of the open list, which relies on the store listing the
  // newest conflict first. The result is -1 if the list can't be read or is empty.
  int64_t add(std::string item, std::string name, std::optional<std::string> original) {
    EXPECT_TRUE(ovra_state::store::add_conflict(store(), item, name, original, "/sync/" + name));
    auto rows = ovra_state::store::list_open_conflicts(store());
    return rows && !rows->empty() ? rows->front().id : -1;
  }

  std::vector<int64_t> listed_ids() {
    auto reply = list_conflicts(ctx());
    EXPECT_TRUE(reply) << reply.error();
    std::vector<int64_t> ids;
    for (const Json& e : reply.value_or(Json::array())) ids.push_back(e["id"]);
    return ids;
  }
};

TEST_F(ConflictsCommandTest, ListsOpenConflictsNewestFirstAndDismissalRecounts) {
  EXPECT_TRUE(listed_ids().empty());
  const int64_t a = add("01A", "a (Konflikt).txt", "01ORIG");
  const int64_t b = add("01B", "b (Konflikt).txt", std::nullopt);
  const int64_t c = add("01C", "c (Konflikt).txt", "01ORIG2");
  EXPECT_EQ(listed_ids(), (std::vector<int64_t>{c, b, a}));

  auto reply = list_conflicts(ctx());
  ASSERT_TRUE(reply);
  // Index 1 is b, the middle of c, b, a and the one conflict without an original item.
  const Json& entry = (*reply)[1];
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this pins the order of the keys as well as their
  // names. It also shows that original_item_ulid is present as null, not left out.
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "item_ulid", "name", "original_item_ulid",
                                            "local_path", "created_at"}));
  EXPECT_EQ(entry["original_item_ulid"], nullptr);
  EXPECT_EQ(entry["local_path"], "/sync/b (Konflikt).txt");
  EXPECT_EQ(entry["created_at"].get<std::string>().back(), 'Z');

  ASSERT_EQ(dismiss_conflict(ctx(), b), nullptr);
  EXPECT_EQ(listed_ids(), (std::vector<int64_t>{c, a}));
  EXPECT_EQ(engine_status().open_conflicts, 2);
  // Again, and an id that does not exist: the same answer, nothing else changes.
  ASSERT_EQ(dismiss_conflict(ctx(), b), nullptr);
  // An id that matches no row is not an error.
  ASSERT_EQ(dismiss_conflict(ctx(), 999'999), nullptr);
  EXPECT_EQ(listed_ids(), (std::vector<int64_t>{c, a}));
  EXPECT_EQ(engine_status().open_conflicts, 2);

  ASSERT_EQ(dismiss_conflict(ctx(), a), nullptr);
  ASSERT_EQ(dismiss_conflict(ctx(), c), nullptr);
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(engine_status().open_conflicts, 0);
}

TEST_F(ConflictsCommandTest, WithoutAnActiveAccountNothingIsListedOrChanged) {
  const int64_t a = add("01A", "a.txt", std::nullopt);
  // Engine and store are both cleared on the app context, while runtime_ still holds the store.
  // That lets the test look at the row the command must not have touched.
  app_->active_engine.set(std::nullopt);
  app_->active_store.set(std::nullopt);
  EXPECT_EQ(list_conflicts(ctx()).value(), Json::array());
  EXPECT_EQ(dismiss_conflict(ctx(), a).value(), nullptr);
  // The command's null answer is the same whether or not it dismissed something, so only the store
  // can show that the conflict is still open.
  auto rows = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace app::commands
