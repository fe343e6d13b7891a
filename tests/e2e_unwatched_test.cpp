// Changes made while the engine did not look (stopped, paused, signed out, a rename put off) meet
// a change of the same path or item: each ends on the server or is held and shown, and what the
// server kept stays in the local tree.
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "ovra_sync/safety.h"

namespace e2e {
namespace {

using ovra_fake::Fault;
using ovra_fake::FaultRule;

class E2eUnwatchedTest : public E2eTest {
 protected:
  // Stops the runtime and drops it; the next `open()` starts a new one on the same data.
  void stop_and_forget() {
    stop();
    runtime_.reset();
  }

  size_t pending_deletes() const {
    return ovra_sync::safety::snapshot(runtime_->engine.safety).pending_deletes;
  }

  // Runs the delete pass `passes` times with every held delete past its hold: a delete pass
  // follows each timed poll, so two more polls mean one more whole pass.
  void run_delete_passes(int passes) {
    auto polls = [&] { return service_.requests("GET", "api/v2/sync/changes").size(); };
    for (int i = 0; i < passes; ++i) {
      clock_.advance(121s);
      const size_t seen = polls();
      ASSERT_TRUE(eventually([&] { return polls() >= seen + 2; }, false));
    }
  }

  // `count` files Docs/f<i>.txt on the server, downloaded; returns their items.
  std::vector<std::string> synced_docs(const std::string& docs, int count) {
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i) {
      items.push_back(service_.create_item(docs, "f" + std::to_string(i) + ".txt",
                                           "content " + std::to_string(i)));
    }
    open();
    EXPECT_TRUE(eventually([&] {
      for (int i = 0; i < count; ++i) {
        if (!local_is("Docs/f" + std::to_string(i) + ".txt", "content " + std::to_string(i))) {
          return false;
        }
      }
      return status().pending_jobs == 0;
    }));
    return items;
  }
};

// Stopped: a file replaced while its item was deleted on the server. The upload the start queues
// for the item must not wait for ever on the gone item: the save goes up as a new item at once.
TEST_F(E2eUnwatchedTest, ASaveWhoseItemTheServerDeletedWhileStoppedGoesUpAsANewItem) {
  const auto docs = service_.create_folder("Docs");
  const auto victim = service_.create_item(docs, "victim.txt", "from the server");
  open();
  ASSERT_TRUE(eventually([&] {
    return local_is("Docs/victim.txt", "from the server") && status().pending_jobs == 0;
  }));
  stop_and_forget();

  write_file(sync_root() / "Docs/victim.txt", "saved while stopped, longer than before");
  service_.delete_item(victim);
  open();
  // The clock stands still: no retry comes due, only a first try can send it.
  ASSERT_TRUE(eventually([&] {
    return remote_content("Docs/victim.txt") == "saved while stopped, longer than before" &&
           status().pending_jobs == 0;
  })) << status().last_error.value_or("");
  EXPECT_NE(service_.find("Docs/victim.txt"), victim);
  EXPECT_EQ(service_.items(docs).size(), 1u);
  EXPECT_TRUE(local_is("Docs/victim.txt", "saved while stopped, longer than before"));
  EXPECT_EQ(status().last_error, std::nullopt);
}

}  // namespace
}  // namespace e2e
