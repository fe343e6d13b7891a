// Connections: a client that keeps its connection open is served on it for as long as it asks,
// as a real service does, so a long walk of a tree does not pay a new connection every few
// requests.
#include <gmock/gmock.h>

#include <atomic>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

class ConnectionTest : public FakeServiceTest {};

TEST_F(ConnectionTest, ManyRequestsShareOneKeptConnection) {
  constexpr int kRequests = 40;
  std::atomic<int> sockets{0};
  httplib::Client cli("127.0.0.1", svc.port());
  cli.set_keep_alive(true);
  cli.set_read_timeout(std::chrono::seconds(120));
  cli.set_socket_options([&](int) { ++sockets; });
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  for (int i = 0; i < kRequests; ++i) {
    auto res = cli.Get("/api/v2/sync/changes?since=0&limit=1", auth);
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << "request " << i;
  }
  EXPECT_EQ(sockets.load(), 1);
}

}  // namespace
}  // namespace ovra_fake::testing
