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

#include "engine_test_base.h"
#include "ovra_api/client.h"
#include "ovra_fake/fake_service.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/poll.h"

namespace ovra_sync::testing {

class PollFixture : public FakeServiceEngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service());
    std::filesystem::create_directories(root_);
    build_engine(base_settings());
    hooks_ = engine::default_poll_hooks();
    hooks_.run_due_jobs = [this](const Engine&) { ++job_runs_; };
  }

  EngineStatus status() { return engine::status_snapshot(*engine_); }

  void set_mirror(bool on, std::optional<uint64_t> threshold = std::nullopt) {
    engine_->settings->write([&](EngineSettings& s) {
      s.mirror_files = on;
      s.mirror_threshold_bytes = threshold;
    });
  }

  // Stores the feed's head as the cursor, so only later changes are polled.
  void catch_up() { ASSERT_TRUE(ovra_state::store::set_cursor(store(), svc_.cursor())); }

  // Every queued job, oldest first, decoded.
  std::vector<ovra_state::JobKind> jobs() {
    std::vector<ovra_state::JobKind> out;
    for (const auto& row : job_rows()) {
      auto job = ovra_state::JobKind::from_json(row.payload);
      EXPECT_TRUE(job) << row.payload;
      if (job) out.push_back(*job);
    }
    return out;
  }

  // The latest 1000 queued jobs, oldest first.
  std::vector<ovra_state::JobRow> job_rows() { return recent_job_rows(1000); }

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
