// The scratch application of the GUI tests: it comes down on the test's thread, after every job
// that still held it when the loop ended, so that the next test can make its own.
#include "gui_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/base/worker_pool.h"

namespace app::testing {
namespace {

// Managed state, so it goes with the application: records the thread that took it down.
struct DestroyedOn {
  std::atomic<std::thread::id>* where;
  ~DestroyedOn() { where->store(std::this_thread::get_id()); }
};

guint toplevel_windows() {
  GList* all = gtk_window_list_toplevels();
  guint count = g_list_length(all);
  g_list_free(all);
  return count;
}

// What the job holds: the application's own reference (as the program's jobs take it), or a copy
// of the test's handle (as a command context made from it carries it).
enum class Held { kApplication, kTestsHandle };

class GuiAppTest : public ::testing::TestWithParam<Held> {};

TEST_P(GuiAppTest, ComesDownOnTheTestThreadWhenAJobLetsGoOfItLast) {
  const guint windows_before = toplevel_windows();
  std::atomic<std::thread::id> destroyed_on;
  std::promise<void> loop_ended;
  // A scratch folder for each case: the web processes of the one before may still be at work in
  // theirs.
  const std::string name = GetParam() == Held::kApplication ? "held-app" : "held-handle";
  {
    auto app = make_gui_app(name);
    ASSERT_TRUE(app);
    app->manage(std::make_shared<DestroyedOn>(&destroyed_on));
    std::shared_ptr<shell::Application> handle = GetParam() == Held::kApplication
                                                     ? app->shared_from_this()
                                                     : std::shared_ptr<shell::Application>(app);
    // A menu action's job still at work when the loop ends. Unless something waits for it, its
    // pause has it end after the test has let go of its handle.
    shared_pool().submit([handle = std::move(handle), ended = loop_ended.get_future()] {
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
  ASSERT_TRUE(wait_for([&] { return destroyed_on.load() != std::thread::id(); }));
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
  // Its window went with it (a window left to GTK would still call into the freed one's code).
  EXPECT_EQ(toplevel_windows(), windows_before);
  auto next = make_gui_app(name + "-next");
  EXPECT_TRUE(next);
}

INSTANTIATE_TEST_SUITE_P(Holders, GuiAppTest,
                         ::testing::Values(Held::kApplication, Held::kTestsHandle),
                         [](const ::testing::TestParamInfo<Held>& held) {
                           return held.param == Held::kApplication ? "TheApplication"
                                                                   : "TheTestsHandle";
                         });

}  // namespace
}  // namespace app::testing
