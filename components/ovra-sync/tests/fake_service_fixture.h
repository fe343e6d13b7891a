// A test engine wired to the in-process fake service: a store and a sync root in a scratch folder,
// an API client holding a valid token, and a settable clock for the engine and its guard.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ovra_fake/fake_service.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/paths.h"
#include "test_support.h"

namespace ovra_sync::testing {

// A mapping of `local_path` to the remote folder `folder_id` (none: the whole account).
inline EngineMapping mapping(std::string id, std::optional<std::string> folder_id,
                             std::filesystem::path local_path) {
  EngineMapping m;
  m.id = std::move(id);
  m.folder_id = std::move(folder_id);
  m.local_path = std::move(local_path);
  return m;
}

class FakeServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = svc_.start();
    ASSERT_TRUE(started) << started.error();
    token_ = svc_.issue_token();
    auto store = ovra_state::store::open(dir_.path() / "state.db");
    ASSERT_TRUE(store) << store.error().full_message();
    auto api = ovra_api::ApiClient::create(svc_.base_url(), token_);
    ASSERT_TRUE(api) << api.error().message();
    EngineSettings settings;
    settings.poll_interval_secs = 30;
    settings.sync_root = root();
    EngineOptions options;
    options.clock = clock_.clock();
    auto [engine, rx] =
        engine::new_engine(std::move(*api), std::move(*store), settings, std::move(options));
    engine_ = std::make_unique<Engine>(std::move(engine));
    rx_ = std::make_unique<ovra_core::Receiver<EngineCommand>>(std::move(rx));
  }

  Engine& engine() { return *engine_; }
  const ovra_state::Store& store() { return engine_->store; }
  std::filesystem::path root() const { return dir_.path() / "root"; }

  void set_mappings(std::vector<EngineMapping> mappings) {
    engine_->settings->write([&](EngineSettings& s) { s.mappings = std::move(mappings); });
  }
  void set_sync_root(std::filesystem::path root) {
    engine_->settings->write([&](EngineSettings& s) { s.sync_root = std::move(root); });
  }
  void set_mirror_files(bool on) {
    engine_->settings->write([&](EngineSettings& s) { s.mirror_files = on; });
  }

  std::vector<ovra_state::FolderRow> folder_rows() {
    auto rows = ovra_state::store::list_folders(store());
    EXPECT_TRUE(rows);
    auto out = rows ? *rows : std::vector<ovra_state::FolderRow>{};
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ulid < b.ulid; });
    return out;
  }
  std::vector<ovra_state::ItemRow> item_rows() {
    auto rows = ovra_state::store::list_items(store());
    EXPECT_TRUE(rows);
    auto out = rows ? *rows : std::vector<ovra_state::ItemRow>{};
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ulid < b.ulid; });
    return out;
  }
  std::optional<ovra_state::ItemRow> item_row(const std::string& ulid) {
    auto row = ovra_state::store::get_item(store(), ulid);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::optional<ovra_state::FolderRow> folder_row(const std::string& ulid) {
    auto row = ovra_state::store::get_folder(store(), ulid);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::vector<ovra_state::JobRow> jobs() {
    auto rows = ovra_state::store::list_recent_jobs(store(), 10'000);
    EXPECT_TRUE(rows);
    auto out = rows ? *rows : std::vector<ovra_state::JobRow>{};
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  std::optional<int64_t> stored_cursor() {
    auto c = ovra_state::store::get_cursor(store());
    EXPECT_TRUE(c);
    return c ? *c : std::nullopt;
  }

  static void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static void set_mtime(const std::filesystem::path& path, int64_t unix_seconds) {
    const timespec times[2] = {{static_cast<time_t>(unix_seconds), 0},
                               {static_cast<time_t>(unix_seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Every path below `dir`, relative to it, sorted ("a", "a/b.txt", ...).
  static std::vector<std::string> tree_of(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
  FakeClock clock_;
  ovra_fake::FakeService svc_;
  std::string token_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ovra_core::Receiver<EngineCommand>> rx_;
};

}  // namespace ovra_sync::testing
