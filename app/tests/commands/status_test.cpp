#include "app/commands/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/tray_refresh.h"
#include "app/settings/settings.h"
#include "command_fixture.h"

namespace app::commands {
namespace {

using testing::eventually;
using Json = nlohmann::ordered_json;

class CommandsStatusTest : public testing::CommandTest {
 protected:
  Json status() {
    auto reply = get_status(ctx());
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Json());
  }
};

TEST_F(CommandsStatusTest, WithoutAnEngineTheStatusIsTheNotSignedInDefault) {
  make_app();
  EXPECT_EQ(status().dump(),
            R"({"running":false,"paused":false,"last_error":null,"pending_jobs":0,"cursor":0,)"
            R"("last_poll_at":null,"last_sync_at":null,"items_synced":0,"bytes_transferred":0,)"
            R"("auth_ok":false,"offline":false,"current_transfer":null,"open_conflicts":0,)"
            R"("pending_folder_decisions":0,"safety":{"started_at":null,"in_initial_grace":false,)"
            R"("pending_deletes":0,"recent_propagated_deletes":0,"tripped_alert":null}})");
}

TEST_F(CommandsStatusTest, ReportsTheActiveEnginesStatusWithZTimes) {
  start_runtime();
  ASSERT_TRUE(eventually([&] {
    Json s = status();
    return s["running"] == true && s["items_synced"] == 1 && !s["last_poll_at"].is_null();
  }));
  Json s = status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "running", "paused", "last_error", "pending_jobs", "cursor", "last_poll_at",
                      "last_sync_at", "items_synced", "bytes_transferred", "auth_ok", "offline",
                      "current_transfer", "open_conflicts", "pending_folder_decisions", "safety"}));
  EXPECT_EQ(s["auth_ok"], true);
  EXPECT_EQ(s["cursor"], service_.cursor());
  EXPECT_TRUE(s["last_poll_at"].get<std::string>().ends_with("Z"));
  // Every value comes from the engine's own record (taken again until no transfer or poll
  // changed it between the two reads).
  EXPECT_TRUE(eventually([&] { return status() == ovra_sync::to_json(engine_status()); }));
}

TEST_F(CommandsStatusTest, ShowsTheTransferInProgress) {
  const std::string big = service_.create_item(docs_, "big.bin", std::string(70'000, 'x'));
  const std::string download = "api/v2/files/items/" + big + "/download";
  service_.inject({.method = "GET", .path = download, .times = 1, .fault = {.hang = true}});
  start_runtime();
  ASSERT_TRUE(eventually([&] {
    Json t = status()["current_transfer"];
    return t.is_object() && t["name"] == "big.bin";
  }));
  Json t = status()["current_transfer"];
  EXPECT_EQ(t.dump(),
            R"({"name":"big.bin","direction":"down","done_bytes":0,"total_bytes":70000})");
  // The transfer shows before its request goes out; a release that comes before the service
  // holds the request would miss it and leave it hanging.
  ASSERT_TRUE(eventually([&] { return !service_.requests("GET", download).empty(); }));
  service_.release_hangs();
  // Once released the request is served; the job ends and so does the transfer.
  EXPECT_TRUE(eventually([&] { return status()["current_transfer"].is_null(); }));
  EXPECT_EQ(std::filesystem::file_size(sync_root() / "Docs" / "big.bin"), 70'000u);
}

TEST_F(CommandsStatusTest, ShowsOfflineAfterTwoFailedTicksAndARejectedToken) {
  start_runtime();
  ASSERT_TRUE(eventually([&] { return status()["running"] == true; }));
  service_.inject(
      {.method = "GET", .path = "api/v2/sync/changes", .times = 0, .fault = {.status = 503}});
  // Each resume runs a poll tick at once.
  for (int tick = 0; tick < 2; ++tick) {
    const size_t before = requests_to(kChangesPath);
    ASSERT_TRUE(resume_sync(ctx()).has_value());
    ASSERT_TRUE(eventually([&] { return requests_to(kChangesPath) > before; }));
  }
  ASSERT_TRUE(eventually([&] { return status()["offline"] == true; }));
  EXPECT_EQ(status()["auth_ok"], true);

  service_.clear_faults();
  service_.revoke_all_tokens();
  ASSERT_TRUE(resume_sync(ctx()).has_value());
  ASSERT_TRUE(eventually([&] { return status()["auth_ok"] == false; }));
  EXPECT_EQ(status()["paused"], true);
}

TEST_F(CommandsStatusTest, ShowsATrippedGuardWhileNotPaused) {
  start_runtime();
  ASSERT_TRUE(eventually([&] { return status()["running"] == true; }));
  // A sync folder that is no longer a folder (a drive that went away and left something else in
  // its place) trips the guard at the next delete pass.
  std::filesystem::rename(sync_root(), root() / "home" / "Gone");
  testing::write_file(sync_root(), "not a folder");
  ASSERT_TRUE(eventually([&] { return !status()["safety"]["tripped_alert"].is_null(); }));
  Json s = status();
  EXPECT_NE(s["safety"]["tripped_alert"].get<std::string>().find("nicht erreichbar"),
            std::string::npos);
  EXPECT_EQ(s["paused"], false);
}

TEST_F(CommandsStatusTest, PauseAndResumeWithoutAnEngineOnlyRefreshTheTray) {
  make_app();
  std::atomic<int> refreshes = 0;
  tray::set_refresh_hook([&] { ++refreshes; });
  const std::string before = status().dump();
  auto paused = pause_sync(ctx());
  ASSERT_TRUE(paused.has_value());
  EXPECT_TRUE(paused->is_null());
  auto resumed = resume_sync(ctx());
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->is_null());
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(status().dump(), before);
}

TEST_F(CommandsStatusTest, PauseAndResumeReachTheEngineBeforeTheTrayAndLeaveTheFileAlone) {
  make_app();
  ASSERT_TRUE(app_->settings.copy().save());
  const std::string file_before = testing::read_file(settings::settings_file_path());
  // No poll of its own during the test: every poll seen comes from a command.
  start_runtime(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return status()["running"] == true; }));

  // The tray must already see the new state when it refreshes.
  std::vector<bool> seen_by_tray;
  tray::set_refresh_hook([&] { seen_by_tray.push_back(status()["paused"].get<bool>()); });

  ASSERT_TRUE(pause_sync(ctx()).has_value());
  ASSERT_TRUE(pause_sync(ctx()).has_value());
  EXPECT_EQ(status()["paused"], true);
  const size_t before = requests_to(kChangesPath);
  ASSERT_TRUE(resume_sync(ctx()).has_value());
  EXPECT_EQ(status()["paused"], false);
  // A resume polls at once.
  EXPECT_TRUE(eventually([&] { return requests_to(kChangesPath) > before; }));

  EXPECT_EQ(seen_by_tray, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(testing::read_file(settings::settings_file_path()), file_before);
  EXPECT_FALSE(app_->settings.copy().accounts.front().paused);
}

}  // namespace
}  // namespace app::commands
