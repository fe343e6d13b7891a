// A test engine against the in-process fake service: a store in a scratch folder, a sync root,
// a settable clock shared by the engine and the store, and helpers for the job queue and files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "engine_test_base.h"
#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::testing {

class TransferTest : public FakeServiceEngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service());
    std::filesystem::create_directories(root_);
    rebuild_engine();
  }

  void TearDown() override { engine_.reset(); }

  // A new store handle and engine over the same database, as after a restart of the program.
  // The store writes the test clock's time, and requests give up after 20 s.
  void rebuild_engine() {
    engine_.reset();
    ovra_state::StoreOptions options;
    options.clock = clock_.clock();
    ovra_api::HttpLimits limits;
    limits.total = std::chrono::seconds(20);
    build_engine(base_settings(), std::move(options), limits);
    rx_.reset();  // the transfer tests never read the engine's commands
  }

  int64_t enqueue(const ovra_state::JobKind& job) {
    auto payload = job.to_json();
    EXPECT_TRUE(payload);
    auto id = ovra_state::store::enqueue_job(store(), job.kind_text(), *payload);
    EXPECT_TRUE(id) << id.error().full_message();
    return id ? *id : -1;
  }

  // The job's row as the queue holds it.
  std::optional<ovra_state::JobRow> job(int64_t id) {
    for (auto& j : recent_job_rows(1000)) {
      if (j.id == id) return j;
    }
    return std::nullopt;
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
};

}  // namespace ovra_sync::testing
