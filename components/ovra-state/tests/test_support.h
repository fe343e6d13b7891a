// Shared fixtures of the store's tests: a scratch folder, a settable clock, a store opened in it,
// and a bare SQLite connection to look at or tamper with the file behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "ovra_core/timestamp.h"
#include "ovra_state/store.h"

namespace ovra_state::testing {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    const char* base_env = std::getenv("OVRA_TEST_TMP");
    std::filesystem::path base = base_env && *base_env ? base_env : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string tmpl = (base / "ovra-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed under " << base;
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A UTC clock that only moves when told to.
class FakeUtcClock {
 public:
  explicit FakeUtcClock(UtcTime start) : now_(std::make_shared<Shared>(start)) {}
  UtcTime now() const {
    std::lock_guard lk(now_->mu);
    return now_->t;
  }
  void set(UtcTime t) {
    std::lock_guard lk(now_->mu);
    now_->t = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(now_->mu);
    now_->t += d;
  }
  std::function<UtcTime()> fn() const {
    return [s = now_] {
      std::lock_guard lk(s->mu);
      return s->t;
    };
  }

 private:
  struct Shared {
    explicit Shared(UtcTime t0) : t(t0) {}
    std::mutex mu;
    UtcTime t;
  };
  std::shared_ptr<Shared> now_;
};

// A steady clock for the pool's idle and lifetime limits.
class FakeSteadyClock {
 public:
  FakeSteadyClock() : offset_(std::make_shared<std::atomic<int64_t>>(0)) {}
  void advance(std::chrono::milliseconds d) { *offset_ += d.count(); }
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [o = offset_] {
      return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
             std::chrono::milliseconds(o->load());
    };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> offset_;
};

inline UtcTime at(std::string_view rfc3339) {
  auto t = ovra_core::timestamp::parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(UtcTime{});
}

// A bare connection to a database file, for checks and tampering outside the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
    }
    sqlite3_free(msg);
  }
  // The first column of the first row as text ("" when none or NULL).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

// A store in a scratch folder, with a settable UTC clock and no background reaper.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(at("2024-05-01T12:00:00+00:00")) {}

  void SetUp() override {
    auto s = store::open(db_path(), options());
    ASSERT_TRUE(s.has_value()) << s.error().full_message();
    store_ = std::make_unique<Store>(std::move(*s));
  }

  StoreOptions options() const {
    StoreOptions o;
    o.clock = clock_.fn();
    o.pool.background_reaper = false;
    return o;
  }

  std::filesystem::path db_path() const { return dir_ / "state.db"; }
  const Store& store() const { return *store_; }

  TempDir dir_;
  FakeUtcClock clock_;
  std::unique_ptr<Store> store_;
};

// Unwraps a Result in a test, failing with the error's text.
#define OVRA_ASSERT_OK_AND_ASSIGN(lhs, expr)                                    \
  auto lhs##_result = (expr);                                                   \
  ASSERT_TRUE(lhs##_result.has_value()) << lhs##_result.error().full_message(); \
  auto lhs = std::move(*lhs##_result)

#define OVRA_ASSERT_OK(expr)                                  \
  do {                                                        \
    auto r_ = (expr);                                         \
    ASSERT_TRUE(r_.has_value()) << r_.error().full_message(); \
  } while (0)

}  // namespace ovra_state::testing
