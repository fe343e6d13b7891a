// The sync loop's start against the fake service: the engine's own operations, real folders, and
// a simulated monotonic clock that the engine's wall clock follows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fake_service_fixture.h"
#include "ovra_core/channel.h"
#include "ovra_sync/sync_loop.h"

namespace ovra_sync {
namespace {

using namespace std::chrono_literals;
using ovra_fake::Fault;
using ovra_fake::FaultRule;

class SyncLoopStartTest : public testing::FakeServiceFixture {
 protected:
  // Runs the loop until its deadline passes `horizon`, then shuts it down. While the loop waits,
  // both clocks jump to its deadline.
  // `events` wait in the channel from the start, as the watcher's would.
  void run_loop_for(std::chrono::seconds horizon,
                    std::vector<ovra_fs::watcher::LocalEvent> events = {}) {
    auto notifier = std::make_shared<ovra_core::Notifier>();
    auto [events_tx, events_rx] = ovra_core::make_channel<ovra_fs::watcher::LocalEvent>(notifier);
    for (auto& e : events) ASSERT_TRUE(events_tx.send(std::move(e)));
    const LoopClock::time_point t0(1000h);
    auto now = std::make_shared<LoopClock::time_point>(t0);
    bool shutdown_sent = false;
    SyncLoopOptions o;
    o.now = [now] { return *now; };
    if (control_first_) o.first_source = [] { return size_t{0}; };
    o.wait = [&, now](ovra_core::Notifier&, uint64_t, LoopClock::time_point deadline) {
      if (at_wait_ && at_wait_()) return;
      if (deadline > t0 + horizon) {
        if (!shutdown_sent) engine().control.send(EngineCommand::Shutdown);
        shutdown_sent = true;
        return;
      }
      if (deadline > *now) {
        clock_.advance(deadline - *now);
        *now = deadline;
      }
    };
    engine::run(engine(), std::move(*rx_), std::move(events_rx), notifier, std::move(o));
  }

  // Called first at every wait of the loop; true: the wait ends at once (something was sent).
  std::function<bool()> at_wait_;
  // Commands are looked at before the deadline and the events, so a test fixes their order.
  bool control_first_ = false;
};

// The tree cannot be read at start: nothing may land flat in the sync root, and the reconcile is
// tried again until it works.
TEST_F(SyncLoopStartTest, UnreadableTreeAtStartIsRetriedAndFilesLandInTheirFolders) {
  const std::string docs = svc_.create_folder("Docs");
  svc_.create_item(docs, "a.txt", "alpha");
  set_mirror_files(true);
  Fault unavailable;
  unavailable.status = 503;
  svc_.inject(FaultRule{"GET", "api/v2/files/folders", 2, unavailable});

  run_loop_for(2000s);

  EXPECT_EQ(tree_of(root()), (std::vector<std::string>{"Docs", "Docs/a.txt"}));
  auto status = engine::status_snapshot(engine());
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

// A file written as the runtime opens is found by the start-up scan and reported by the watcher:
// it still becomes one item.
TEST_F(SyncLoopStartTest, FileWrittenAsTheRuntimeOpensBecomesOneItem) {
  const std::string docs = svc_.create_folder("Docs");
  const auto path = root() / "Docs" / "new.txt";
  write_file(path, "fresh");

  run_loop_for(600s, {{ovra_fs::watcher::LocalEvent::Created{path}}});

  const auto items = svc_.items(docs);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "new.txt");
  EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 0);
}

// Events are dropped while paused; the resume looks for what changed meanwhile.
TEST_F(SyncLoopStartTest, FileMadeWhilePausedIsUploadedOnResume) {
  const std::string docs = svc_.create_folder("Docs");
  const auto path = root() / "Docs" / "paused.txt";
  control_first_ = true;
  engine::pause(engine());
  bool resumed = false;
  // The loop has started and handled the pause: the file is made (its event never comes) and the
  // engine resumed.
  at_wait_ = [&] {
    if (resumed) return false;
    resumed = true;
    write_file(path, "made while paused");
    engine::resume(engine());
    return true;
  };

  run_loop_for(600s);

  const auto made = svc_.find("Docs/paused.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(svc_.content(*made), "made while paused");
  EXPECT_FALSE(engine::status_snapshot(engine()).paused);
}

// A reply that does not decode fails the start's reconcile like any other failure: no cursor is
// stored, the reconcile is tried again, the server's files arrive, and the error it left clears.
TEST_F(SyncLoopStartTest, MalformedReplyAtStartIsRetriedAndItsErrorClears) {
  const std::string docs = svc_.create_folder("Docs");
  svc_.create_item(docs, "a.txt", "alpha");
  set_mirror_files(true);
  struct Case {
    const char* route;
    const char* body;
  } cases[] = {
      {"api/v2/files/folders", R"({"data":[{"ulid":5}]})"},
      {"api/v2/files/folders", "hello"},
      {"api/v2/files/folders/*/items", R"({"data":[{"name":"a.txt"}],"meta":{}})"},
      {"api/v2/files/folders/*/items", R"({"data":[)"},
      {"api/v2/files/folders/*/items", R"({"data":[],"meta":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    // A first start: no store, no files.
    engine_.reset();
    for (const char* f : {"state.db", "state.db-wal", "state.db-shm"}) {
      std::filesystem::remove(dir_.path() / f);
    }
    std::filesystem::remove_all(root());
    build_engine(base_settings());
    set_mirror_files(true);
    Fault malformed;
    malformed.status = 200;
    malformed.body = c.body;
    svc_.inject(FaultRule{"GET", c.route, 1, malformed});

    run_loop_for(2000s);

    EXPECT_EQ(tree_of(root()), (std::vector<std::string>{"Docs", "Docs/a.txt"}));
    auto status = engine::status_snapshot(engine());
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(stored_cursor(), svc_.cursor());
  }
}

}  // namespace
}  // namespace ovra_sync
