// The server fails for a while (5xx, 429, bodies cut short): the account recovers and converges.
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class E2eFaultsTest : public E2eTest {};

TEST_F(E2eFaultsTest, ServerFailuresForAWhileThenTheAccountConverges) {
  advance_per_nudge_ = std::chrono::minutes(10);  // failed jobs come due again quickly
  auto docs = service_.create_folder("Docs");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 5; ++i) {
    files.emplace_back("f" + std::to_string(i) + ".bin", random_bytes(200'000, 100 + i));
    service_.create_item(docs, files.back().first, files.back().second);
  }
  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  service_.inject(FaultRule{"GET", "api/v2/sync/changes", 2, Fault{.status = 503}});
  service_.inject(FaultRule{"GET", "api/v2/sync/changes", 2,
                            Fault{.status = 429, .retry_after = std::string("1")}});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*/download", 3,
                            Fault{.cut_body_after = std::size_t{50'000}}});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*/download", 2, Fault{.status = 502}});
  service_.inject(
      FaultRule{"GET", "api/v2/files/items/*", 2, Fault{.cut_body_after = std::size_t{5}}});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*", 1, Fault{.status = 500}});

  open();
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, content] : files) {
      if (!local_is(fs::path("Docs") / name, content)) return false;
    }
    return true;
  }));
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return !s.offline && !s.last_error.has_value() && s.pending_jobs == 0;
  }));
  EXPECT_TRUE(partial_files(sync_root() / "Docs").empty());

  // Working normally again: a new remote edit follows.
  auto first = *service_.find("Docs/" + files[0].first);
  service_.update_content(first, "after the storm");
  ASSERT_TRUE(
      eventually([&] { return local_is(fs::path("Docs") / files[0].first, "after the storm"); }));
  EXPECT_EQ(service_.items(docs).size(), files.size());
}

}  // namespace
}  // namespace e2e
