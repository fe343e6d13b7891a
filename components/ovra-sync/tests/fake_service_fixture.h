// A test engine wired to the in-process fake service: a store and a sync root in a scratch folder,
// an API client holding a valid token, and a settable clock for the engine and its guard.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_base.h"
#include "ovra_fake/fake_service.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/internal/paths.h"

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

class FakeServiceFixture : public FakeServiceEngineTest {
 protected:
  // The sync root is left for the code under test to create.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service());
    build_engine(base_settings());
  }

  std::filesystem::path root() const { return root_; }

  void set_mappings(std::vector<EngineMapping> mappings) {
    engine_->settings->write([&](EngineSettings& s) { s.mappings = std::move(mappings); });
  }
  void set_sync_root(std::filesystem::path root) {
    engine_->settings->write([&](EngineSettings& s) { s.sync_root = std::move(root); });
  }
  void set_mirror_files(bool on) {
    engine_->settings->write([&](EngineSettings& s) { s.mirror_files = on; });
  }

  // A fresh account against an emptied server: no state database, no sync root, no folders, and
  // an engine that mirrors files or makes placeholders.
  void start_afresh(bool mirror) {
    engine_.reset();
    for (const char* f : {"state.db", "state.db-wal", "state.db-shm"}) {
      std::filesystem::remove(dir_.path() / f);
    }
    std::filesystem::remove_all(root());
    for (const auto& f : svc_.folders()) {
      if (!f.parent_ulid) svc_.delete_folder(f.ulid);  // with everything below it
    }
    build_engine(base_settings());
    set_mirror_files(mirror);
  }

  // The program stopped and started again with the same state: a new engine, as a start makes it.
  void restart(bool mirror) {
    engine_.reset();
    build_engine(base_settings());
    set_mirror_files(mirror);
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
  std::optional<ovra_state::FolderRow> folder_row(const std::string& ulid) {
    auto row = ovra_state::store::get_folder(store(), ulid);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  // Every queued job, oldest first.
  std::vector<ovra_state::JobRow> jobs() { return recent_job_rows(10'000); }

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
};

}  // namespace ovra_sync::testing
