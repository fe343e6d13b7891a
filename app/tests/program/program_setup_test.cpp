// The set-up step's choice of the first window, without a display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "app/program/program.h"
#include "app/settings/token_presence.h"
#include "app/settings/token_store.h"
#include "app/windows/main_windows.h"
#include "ovra_core/threads.h"
#include "test_env.h"

namespace app::main {
namespace {

class FirstWindowTest : public testing::ScratchHome {
 protected:
  void TearDown() override {
    for (const char* id : {"primary", "a1", "b2"}) settings::delete_token(id);
  }
};

TEST_F(FirstWindowTest, MainWhenAnyAccountIsPairedElseLogin) {
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    std::optional<std::string> active;
    std::vector<std::string> paired;
    std::string_view window;
  };
  const Case cases[] = {
      {"fresh install", {"primary"}, "primary", {}, kLoginWindow},
      {"the active one paired", {"primary"}, "primary", {"primary"}, kMainWindow},
      {"only a non-active one paired", {"a1", "b2"}, "a1", {"b2"}, kMainWindow},
      {"no account at all", {}, std::nullopt, {}, kLoginWindow},
  };
  for (const auto& c : cases) {
    for (const char* id : {"primary", "a1", "b2"}) settings::delete_token(id);
    auto s = settings::Settings::defaults();
    for (const auto& id : c.accounts) {
      settings::AccountSettings a;
      a.id = id;
      a.label = id;
      a.api_base_url = "http://127.0.0.1:1/";
      s.accounts.push_back(a);
    }
    s.active_account = c.active;
    for (const auto& id : c.paired) ASSERT_TRUE(settings::store_token(id, "t-" + id));
    auto context = AppContext::create(std::move(s));
    EXPECT_EQ(first_window(*context), c.window) << c.name;
  }
}

// A thread the exit path could not stop must not keep the process alive: the static owner of the
// process's threads would wait for it forever. Run in a fresh child process each.
TEST(ProgramExitDeathTest, ThreadsLeftAfterTheStopEndTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test again from its start: it finds the parent's folder in the environment.
  constexpr const char* kDirVar = "OVRA_PROGRAM_EXIT_TEST_DIR";
  if (std::getenv(kDirVar) == nullptr) {
    const auto mine = std::filesystem::temp_directory_path() /
                      ("ovra-program-exit-test-" + std::to_string(::getpid()));
    ::setenv(kDirVar, mine.c_str(), 1);
  }
  const std::filesystem::path dir = std::getenv(kDirVar);
  auto run = [&](bool stuck_thread) {
    logging::Options options;
    options.dir = dir;
    options.err = nullptr;
    auto log = logging::start_logging(std::move(options));
    if (!log) std::_Exit(90);
    if (stuck_thread) {
      // Ignores its stop, like a call stuck in the kernel.
      ovra_core::process_threads().spawn(
          [](std::stop_token) { std::promise<void>().get_future().wait(); });
    }
    end_if_threads_remain(7, *log);
    std::_Exit(3);  // nothing was left to wait for
  };
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(7), "");
  // The line saying so reached the log file before the end.
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    logged += testing::read_file(entry.path());
  }
  EXPECT_NE(logged.find("threads still running at exit; ending without them"), std::string::npos);
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(3), "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::unsetenv(kDirVar);
}

}  // namespace
}  // namespace app::main
