// The scratch application of the GUI tests: it comes down on the test's thread, after every job
// that still held it when the loop ended, so that the next test can make its own.
#include "gui_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/program/worker_pool.h"

namespace app::testing {
namespace {

// Managed state, so it goes with the application: records the thread that took it down.
struct DestroyedOn {
  std::atomic<std::thread::id>* where;
  ~DestroyedOn() { where->store(std::this_thread::get_id()); }
};

TEST(GuiAppTest, ComesDownOnTheTestThreadAfterAJobThatOutlivedTheLoop) {
  std::atomic<std::thread::id> destroyed_on;
  std::promise<void> loop_ended;
  {
    auto app = make_gui_app("held");
    ASSERT_TRUE(app);
    app->manage(std::make_shared<DestroyedOn>(&destroyed_on));
    // A menu action's job still at work when the loop ends.
    shared_pool().submit([handle = app->shared_from_this(), ended = loop_ended.get_future()] {
      ended.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    run_steps(*app, [&] {
      shell::WindowOptions w;
      w.label = "x";
      w.visible = false;
      ASSERT_TRUE(app->create_window(w));
    });
    loop_ended.set_value();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
  auto next = make_gui_app("held-next");
  EXPECT_TRUE(next);
}

}  // namespace
}  // namespace app::testing
