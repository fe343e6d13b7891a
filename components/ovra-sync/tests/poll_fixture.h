// An engine wired to an in-process fake service, for the change poll, the large-folder hold and
// the revalidation tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovra_api/client.h"
#include "ovra_fake/fake_service.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/paths.h"
#include "ovra_sync/poll.h"
#include "test_support.h"

namespace ovra_sync::testing {

class PollFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = svc_.start();
    ASSERT_TRUE(started) << started.error();
    token_ = svc_.issue_token();
    auto store = ovra_state::store::open(dir_.path() / "state.db");
    ASSERT_TRUE(store) << store.error().full_message();
    auto api = ovra_api::ApiClient::create(svc_.base_url(), token_);
    ASSERT_TRUE(api) << api.error().message();
    root_ = dir_.path() / "root";
    std::filesystem::create_directories(root_);
    EngineSettings settings;
    settings.poll_interval_secs = 30;
    settings.sync_root = root_;
    EngineOptions options;
    options.clock = clock_.clock();
    auto [engine, rx] =
        engine::new_engine(std::move(*api), std::move(*store), settings, std::move(options));
    engine_ = std::make_unique<Engine>(std::move(engine));
    rx_ = std::make_unique<ovra_core::Receiver<EngineCommand>>(std::move(rx));
    hooks_ = engine::default_poll_hooks();
    hooks_.run_due_jobs = [this](const Engine&) { ++job_runs_; };
  }

  Engine& engine() { return *engine_; }
  const ovra_state::Store& store() { return engine_->store; }
  EngineStatus status() { return engine::status_snapshot(*engine_); }

  void set_mirror(bool on, std::optional<uint64_t> threshold = std::nullopt) {
    engine_->settings->write([&](EngineSettings& s) {
      s.mirror_files = on;
      s.mirror_threshold_bytes = threshold;
    });
  }

  // Stores the feed's head as the cursor, so only later changes are polled.
  void catch_up() { ASSERT_TRUE(ovra_state::store::set_cursor(store(), svc_.cursor())); }

  std::optional<int64_t> stored_cursor() {
    auto c = ovra_state::store::get_cursor(store());
    EXPECT_TRUE(c);
    return c ? *c : std::nullopt;
  }

  // Every queued job, oldest first, decoded.
  std::vector<ovra_state::JobKind> jobs() {
    auto rows = ovra_state::store::list_recent_jobs(store(), 1000);
    EXPECT_TRUE(rows);
    std::vector<ovra_state::JobKind> out;
    if (!rows) return out;
    std::reverse(rows->begin(), rows->end());
    for (const auto& row : *rows) {
      auto job = ovra_state::JobKind::from_json(row.payload);
      EXPECT_TRUE(job) << row.payload;
      if (job) out.push_back(*job);
    }
    return out;
  }

  std::vector<ovra_state::JobRow> job_rows() {
    auto rows = ovra_state::store::list_recent_jobs(store(), 1000);
    EXPECT_TRUE(rows);
    if (!rows) return {};
    std::reverse(rows->begin(), rows->end());
    return *rows;
  }

  std::optional<ovra_state::ItemRow> item_row(const std::string& ulid) {
    auto row = ovra_state::store::get_item(store(), ulid);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  size_t item_count() {
    auto rows = ovra_state::store::list_items(store());
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  // A synced local copy of a server item: the file under the root and a row that matches it.
  std::filesystem::path add_synced_copy(const std::string& ulid, const std::string& name,
                                        const std::optional<std::string>& folder_ulid,
                                        const std::string& content) {
    const auto path = root_ / name;
    {
      std::ofstream out(path, std::ios::binary);
      out << content;
    }
    ovra_state::ItemRow row;
    row.ulid = ulid;
    row.name = name;
    row.folder_ulid = folder_ulid;
    row.local_path = engine::path_text(path);
    row.version_number = 1;
    row.size = static_cast<int64_t>(content.size());
    const auto fp = ovra_fs::fsutil::file_fingerprint(path);
    row.mtime_unix = fp.modified ? fp.modified->seconds : 0;
    row.updated_at = clock_.now();
    EXPECT_TRUE(ovra_state::store::upsert_item(store(), row));
    return path;
  }

  // A row only (no local file), for ulids the server may or may not know.
  void add_row(const std::string& ulid) {
    ovra_state::ItemRow row;
    row.ulid = ulid;
    row.name = ulid + ".txt";
    row.updated_at = clock_.now();
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
  }

  ovra_fake::FakeService svc_;
  std::string token_;
  ScratchDir dir_;
  FakeClock clock_;
  std::filesystem::path root_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ovra_core::Receiver<EngineCommand>> rx_;
  PollHooks hooks_;
  int job_runs_ = 0;
};

// A well-formed ULID text that the fake service never hands out (its own are upper case
// Crockford base32 from its clock); `n` makes it unique.
inline std::string unknown_ulid(int n) {
  std::string s = "01ZZZZZZZZZZZZZZZZZZ" + std::to_string(100000 + n);
  return s.substr(0, 26);
}

}  // namespace ovra_sync::testing
