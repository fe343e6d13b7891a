// Files on demand and what the status tells: a fetch a program's read started is work under way,
// shown as the current transfer and by the tray, until it ends. The account runs as the
// application runs it (mirror mode off, its sync root mounted by the placeholder provider).
#include <optional>
#include <string>
#include <thread>

#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/tray/tray.h"
#include "e2e_on_demand_fixture.h"
#include "platform/placeholder.h"

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

class OnDemandStatusTest : public OnDemandE2eTest {
 protected:
  void TearDown() override {
    service_.clear_faults();
    OnDemandE2eTest::TearDown();
  }

  void open_on_demand() {
    auto o = options();
    o.has_local_content = app::windows_cfapi::may_upload;
    o.local_change = app::windows_cfapi::placeholder_changed;
    o.adopt_local_copy = app::windows_cfapi::adopt_as_placeholder;
    o.placeholder_item = app::windows_cfapi::placeholder_item;
    o.local_version = app::windows_cfapi::placeholder_version;
    open_runtime(o);
    connect();
  }

  bool is_placeholder_of_size(const fs::path& rel, std::size_t size) {
    auto state = app::platform::get_placeholder_state(sync_root() / rel);
    return state && *state && (*state)->size == size;
  }

  app::tray::TrayState tray_state() const {
    const ovra_sync::EngineStatus s = status();
    return app::tray::derive_state(std::span(&s, 1));
  }
};

// A read of a placeholder whose bytes the server holds back: while its fetch runs the status shows
// it as the transfer in progress (down, the file, its size) with no job queued, and the tray says
// that it syncs; once the read has its bytes, both say nothing is under way.
TEST_F(OnDemandStatusTest, AFetchUnderWayIsTheCurrentTransferAndTheTraySaysItSyncs) {
  auto docs = service_.create_folder("Fotos");
  const std::string video = random_bytes(3 * kMiB, 61);
  const std::string ulid = service_.create_item(docs, "Video.mp4", video);
  const std::string download = "api/v2/files/items/" + ulid + "/download";
  open_on_demand();
  ASSERT_TRUE(eventually([&] { return is_placeholder_of_size("Fotos/Video.mp4", video.size()); }));
  ASSERT_TRUE(settle_loop());
  ASSERT_EQ(status().pending_jobs, 0);
  EXPECT_EQ(tray_state(), app::tray::TrayState::kNormal);

  service_.inject({.method = "GET", .path = download, .times = 1, .fault = {.hang = true}});
  std::optional<std::string> got;
  std::thread reader([&] { got = read_all(sync_root() / "Fotos" / "Video.mp4"); });
  ASSERT_TRUE(eventually([&] { return !service_.requests("GET", download).empty(); }, false));
  const ovra_sync::EngineStatus during = status();
  EXPECT_EQ(
      during.current_transfer,
      (ovra_sync::CurrentTransfer{"Video.mp4", "down", 0, static_cast<int64_t>(video.size())}));
  EXPECT_EQ(during.pending_jobs, 0);
  EXPECT_EQ(tray_state(), app::tray::TrayState::kSyncing);
  EXPECT_EQ(ovra_sync::to_json(during)["current_transfer"]["direction"], "down");

  service_.release_hangs();
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == video);
  ASSERT_TRUE(eventually([&] { return !status().current_transfer; }, false));
  EXPECT_EQ(tray_state(), app::tray::TrayState::kNormal);
  EXPECT_GE(status().bytes_transferred, static_cast<int64_t>(video.size()));
}

}  // namespace
}  // namespace e2e
