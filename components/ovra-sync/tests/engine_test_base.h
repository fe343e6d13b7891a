// What the engine test fixtures share: building an engine over a store in a scratch folder and an
// API client aimed at a test server, and reading back what the engine stored.
//
// Fixtures are used from one test thread; the engine's own threads only touch the engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra_api/client.h"
#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "test_support.h"

namespace ovra_sync::testing {

// Everything that differs between the fixtures' engines.
struct TestEngineSpec {
  std::filesystem::path db_path;
  ovra_state::StoreOptions store_options;
  std::string base_url;
  std::optional<std::string> token;
  ovra_api::HttpLimits limits;
  EngineSettings settings;
  EngineOptions options;
};

// Opens the store and the API client and builds the engine over them into `engine` and `rx`.
// Fails the current test (fatally) when the store or the client cannot be opened.
inline void open_test_engine(TestEngineSpec spec, std::unique_ptr<Engine>& engine,
                             std::unique_ptr<ovra_core::Receiver<EngineCommand>>& rx) {
  auto store = ovra_state::store::open(spec.db_path, std::move(spec.store_options));
  ASSERT_TRUE(store) << store.error().full_message();
  auto api = ovra_api::ApiClient::create(spec.base_url, std::move(spec.token), spec.limits);
  ASSERT_TRUE(api) << api.error().message();
  auto [built, commands] = engine::new_engine(std::move(*api), std::move(*store), spec.settings,
                                              std::move(spec.options));
  engine = std::make_unique<Engine>(std::move(built));
  rx = std::make_unique<ovra_core::Receiver<EngineCommand>>(std::move(commands));
}

// Base of the fixtures that run an engine against the in-process fake service. Each fixture's
// SetUp starts the service and builds its engine with its own settings.
class FakeServiceEngineTest : public ::testing::Test {
 protected:
  Engine& engine() { return *engine_; }
  const ovra_state::Store& store() { return engine_->store; }

  void start_service() {
    auto started = svc_.start();
    ASSERT_TRUE(started) << started.error();
    token_ = svc_.issue_token();
  }

  // The settings every fixture starts from: a 30 s poll and the sync root below the scratch folder.
  EngineSettings base_settings() const {
    EngineSettings settings;
    settings.poll_interval_secs = 30;
    settings.sync_root = root_;
    return settings;
  }

  // An engine over the store in the scratch folder, the fake service and the test clock.
  void build_engine(EngineSettings settings, ovra_state::StoreOptions store_options = {},
                    ovra_api::HttpLimits limits = {}) {
    TestEngineSpec spec;
    spec.db_path = dir_.path() / "state.db";
    spec.store_options = std::move(store_options);
    spec.base_url = svc_.base_url();
    spec.token = token_;
    spec.limits = limits;
    spec.settings = std::move(settings);
    spec.options.clock = clock_.clock();
    open_test_engine(std::move(spec), engine_, rx_);
  }

  std::optional<ovra_state::ItemRow> item_row(const std::string& ulid) {
    auto row = ovra_state::store::get_item(store(), ulid);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  std::optional<int64_t> stored_cursor() {
    auto c = ovra_state::store::get_cursor(store());
    EXPECT_TRUE(c);
    return c ? *c : std::nullopt;
  }

  // Up to `limit` of the latest queued jobs, oldest first.
  std::vector<ovra_state::JobRow> recent_job_rows(int64_t limit) {
    auto rows = ovra_state::store::list_recent_jobs(store(), limit);
    EXPECT_TRUE(rows);
    if (!rows) return {};
    std::reverse(rows->begin(), rows->end());
    return *rows;
  }

  static void write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The fake is declared first so that the engine (and its open connections) goes first.
  ovra_fake::FakeService svc_;
  std::string token_;
  ScratchDir dir_;
  FakeClock clock_;
  std::filesystem::path root_ = dir_.path() / "root";
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ovra_core::Receiver<EngineCommand>> rx_;
};

}  // namespace ovra_sync::testing
