// Folders made locally while the engine did not look (stopped, signed out): the server refuses new
// local folders, so their files stay local, and the status must say so instead of showing the
// account as synced; each file is sent once (its upload fails and is given up), and nothing the
// server has is touched. Mirror mode, on the stepped engine of the convergence tests.
#include <string>
#include <vector>

#include "convergence_check.h"
#include "convergence_fixture.h"

namespace convergence {
namespace {

struct NewFolderCase {
  const char* name;
  bool sign_out;       // else a stop
  const char* folder;  // made locally, relative to the sync root
};

class UnwatchedNewFolderTest : public ConvergenceFixture,
                               public ::testing::WithParamInterface<NewFolderCase> {
 protected:
  void SetUp() override {
    ConvergenceFixture::SetUp();
    service_.create_item(service_.create_folder("Docs"), "keep.txt", "keep");
    ASSERT_NO_FATAL_FAILURE(start_engine());
    settle();
  }
  void settle(int steps = 12) {
    for (int i = 0; i < steps; ++i) step(i < 6 ? std::chrono::hours(2) : std::chrono::hours(24));
  }
};

TEST_P(UnwatchedNewFolderTest, ItsFilesAreSentAndTheRefusalShown) {
  const NewFolderCase& c = GetParam();
  const Tree server_before = server_tree(service_);
  if (c.sign_out) {
    ASSERT_NO_FATAL_FAILURE(sign_out());
  } else {
    stop_engine();
  }
  const fs::path folder = sync_root() / c.folder;
  fs::create_directories(folder / "Sub");
  e2e::write_file(folder / "n1.txt", "one");
  e2e::write_file(folder / "n2.txt", "two");
  e2e::write_file(folder / "Sub" / "n3.txt", "three");
  if (c.sign_out) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
  } else {
    ASSERT_NO_FATAL_FAILURE(start_engine());
  }
  settle();

  const auto st = engine_status();
  ASSERT_TRUE(st.last_error) << "the files only local are shown as synced";
  EXPECT_NE(st.last_error->find(fs::path(folder).string() + "/"), std::string::npos)
      << *st.last_error;
  EXPECT_EQ(st.pending_jobs, 0u);  // given up, not retried for ever
  // Each file was tried.
  for (const char* file : {"n1.txt", "n2.txt", "Sub/n3.txt"}) {
    EXPECT_TRUE(fs::exists(folder / file)) << file;
  }
  EXPECT_GE(service_.requests("POST", "api/v2/files/uploads").size(), 3u);
  EXPECT_EQ(server_tree(service_), server_before);
  EXPECT_TRUE(service_.requests("DELETE", "**").empty());
}

INSTANTIATE_TEST_SUITE_P(
    StopAndSignOut, UnwatchedNewFolderTest,
    ::testing::Values(NewFolderCase{"StoppedAtTheTop", false, "New"},
                      NewFolderCase{"StoppedInAKnownFolder", false, "Docs/Copied"},
                      NewFolderCase{"SignedOutAtTheTop", true, "New"},
                      NewFolderCase{"SignedOutInAKnownFolder", true, "Docs/Copied"}),
    [](const ::testing::TestParamInfo<NewFolderCase>& param) { return param.param.name; });

}  // namespace
}  // namespace convergence
