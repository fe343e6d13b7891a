// A test engine against the in-process fake service: a store in a scratch folder, a sync root,
// a settable clock shared by the engine and the store, and helpers for the job queue and files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "test_support.h"

namespace ovra_sync::testing {

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    token_ = svc_.issue_token();
    root_ = dir_.path() / "root";
    std::filesystem::create_directories(root_);
    rebuild_engine();
  }

  void TearDown() override { engine_.reset(); }

  // A new store handle and engine over the same database, as after a restart of the program.
  void rebuild_engine() {
    engine_.reset();
    ovra_state::StoreOptions options;
    options.clock = clock_.clock();
    auto store = ovra_state::store::open(dir_.path() / "state.db", options);
    ASSERT_TRUE(store) << store.error().full_message();
    ovra_api::HttpLimits limits;
    limits.total = std::chrono::seconds(20);
    auto api = ovra_api::ApiClient::create(svc_.base_url(), token_, limits);
    ASSERT_TRUE(api) << api.error().message();
    EngineSettings settings;
    settings.poll_interval_secs = 30;
    settings.sync_root = root_;
    auto [engine, rx] =
        engine::new_engine(std::move(*api), std::move(*store), settings, {clock_.clock(), {}});
    engine_ = std::make_unique<Engine>(std::move(engine));
  }

  Engine& engine() { return *engine_; }
  const ovra_state::Store& store() { return engine_->store; }

  int64_t enqueue(const ovra_state::JobKind& job) {
    auto payload = job.to_json();
    EXPECT_TRUE(payload);
    auto id = ovra_state::store::enqueue_job(store(), job.kind_text(), *payload);
    EXPECT_TRUE(id) << id.error().full_message();
    return id ? *id : -1;
  }

  // The job's row as the queue holds it.
  std::optional<ovra_state::JobRow> job(int64_t id) {
    auto jobs = ovra_state::store::list_recent_jobs(store(), 1000);
    EXPECT_TRUE(jobs);
    if (!jobs) return std::nullopt;
    for (auto& j : *jobs) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }

  std::optional<ovra_state::ItemRow> item_row(const std::string& ulid) {
    auto r = ovra_state::store::get_item(store(), ulid);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // Deterministic bytes of the given length.
  static std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static void write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // The fake is declared first so that the engine (and its open connections) goes first.
  ovra_fake::FakeService svc_;
  std::string token_;
  ScratchDir dir_;
  FakeClock clock_;
  std::filesystem::path root_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace ovra_sync::testing
