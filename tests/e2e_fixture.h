// End-to-end fixture: the fake service on a loopback port, a scratch home with its own application
// data folder, and one account runtime in mirror mode against the service.
//
// Time: the engine's and the store's wall clock is a test clock that starts at the real time and
// moves only when the test moves it (the guard's grace and hold, job retry times). The loop's
// deadline runs on the real monotonic clock with a one-second poll interval, and `eventually` also
// sends SyncNow while it waits, so polls never wait for long.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app/runtime/account_runtime.h"
#include "ovra_core/timestamp.h"
#include "ovra_fake/fake_service.h"
#include "ovra_sync/engine.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovra_core::timestamp::UtcTime;

class TestClock {
 public:
  TestClock()
      : state_(std::make_shared<State>(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now()))) {}
  std::function<UtcTime()> fn() const {
    auto s = state_;
    return [s] {
      std::lock_guard lock(s->mu);
      return s->t;
    };
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    state_->t += d;
  }

 private:
  struct State {
    explicit State(UtcTime t0) : t(t0) {}
    std::mutex mu;
    UtcTime t;
  };
  std::shared_ptr<State> state_;
};

// Fails the test where the file cannot be written: a test must not go on as if it had been.
inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.is_open()) << "cannot open " << path << " for writing";
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

// Writes in `tmp_dir` (outside the synced tree) and renames the file into place, so the watcher
// sees one complete file arrive.
inline void write_file_atomically(const fs::path& path, std::string_view content,
                                  const fs::path& tmp_dir) {
  auto tmp = tmp_dir / (".e2e-tmp-" + path.filename().string());
  write_file(tmp, content);
  fs::create_directories(path.parent_path());
  fs::rename(tmp, path);
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// Partial download files left in `dir` (not recursive).
inline std::vector<fs::path> partial_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".ovra.part.")) out.push_back(e.path());
  }
  return out;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("OVRA_TEST_TMP");
    std::random_device rd;
    root_ = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
            ("ovra-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    save_env("XDG_DATA_HOME", root_ / "data");
    save_env("HOME", root_ / "home");
    ASSERT_TRUE(service_.start());
    token_ = service_.issue_token();
  }

  void TearDown() override {
    stop();
    runtime_.reset();
    for (auto& [name, old] : saved_env_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path sync_root() const { return root_ / "home" / "Sync"; }
  fs::path tmp_dir() const { return root_ / "home"; }
  const fs::path& scratch() const { return root_; }

  app::settings::AccountSettings account() const {
    app::settings::AccountSettings a;
    a.id = "e2e";
    a.label = "E2E";
    a.api_base_url = service_.base_url();
    a.sync_root = sync_root();
    a.poll_interval_secs = 60;
    a.mappings = {app::settings::SyncMapping::default_for(sync_root())};
    return a;
  }

  app::AccountRuntimeOptions options() {
    app::AccountRuntimeOptions o;
    o.debounce = 100ms;
    o.watcher_tick = 25ms;
    o.mirror_files = mirror_files_;
    o.http_limits.total = 20s;
    o.http_limits.connect = 5s;
    o.clock = clock_.fn();
    o.store.clock = clock_.fn();
    o.loop.poll_interval = poll_interval_;
    o.loop.wait = [probe = probe_](ovra_core::Notifier& n, uint64_t seen,
                                   ovra_sync::LoopClock::time_point deadline) {
      // `seen` was read before the pass that found nothing to do.
      probe->notifier.store(&n);
      uint64_t old = probe->idle_seen.load();
      while (old < seen && !probe->idle_seen.compare_exchange_weak(old, seen)) {
      }
      n.wait_until(seen, deadline);
    };
    return o;
  }

  // Opens the runtime and waits for its first reconcile.
  void open() {
    auto rt = app::open_account_runtime(token_, account(), options());
    ASSERT_TRUE(rt) << rt.error().full_message();
    runtime_ = std::make_unique<app::AccountRuntime>(std::move(*rt));
    ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  }

  void stop() {
    if (runtime_) {
      const bool stopped = app::stop_account_runtime(*runtime_);
      EXPECT_TRUE(stopped);
      if (stopped) forget_loop();
    }
  }

  // The loop has ended: its notifier goes with its runtime, and what its waits saw says nothing
  // about the next runtime's loop.
  void forget_loop() {
    probe_->notifier.store(nullptr);
    probe_->idle_seen.store(0);
  }

  ovra_sync::EngineStatus status() const {
    return ovra_sync::engine::status_snapshot(runtime_->engine);
  }
  void send(ovra_sync::EngineCommand c) { runtime_->engine.control.send(c); }

  // Waits for `cond`, nudging the loop with SyncNow (unless `nudge` is off) and moving the test
  // clock on by `advance_per_nudge_` (so that retries come due). SyncNow re-arms the poll
  // deadline, so waits for the delete pass (which runs only at the deadline) must not nudge.
  // Generous limit; never a timing assertion.
  bool eventually(const std::function<bool()>& cond, bool nudge = true,
                  std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto next_nudge = std::chrono::steady_clock::now() + 200ms;
    while (!cond()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > until) return cond();
      if (nudge && runtime_ && now >= next_nudge) {
        clock_.advance(advance_per_nudge_);
        send(ovra_sync::EngineCommand::SyncNow);
        next_nudge = now + 200ms;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Returns once the loop has looked at every source and found nothing, in a pass that began after
  // this call: whatever was queued before (commands, local events) has been handled by then.
  bool settle_loop() {
    // A loop started a moment ago may not have waited yet.
    if (!eventually([&] { return probe_->notifier.load() != nullptr; }, false)) return false;
    ovra_core::Notifier* n = probe_->notifier.load();
    const uint64_t now = n->generation();
    // A Pause command only logs; it wakes a loop that is blocked until a far deadline.
    send(ovra_sync::EngineCommand::Pause);
    return eventually([&] { return probe_->idle_seen.load() >= now; }, false);
  }

  bool local_is(const fs::path& rel, const std::string& content) {
    auto got = read_file(sync_root() / rel);
    return got && *got == content;
  }

  std::optional<std::string> remote_content(const std::string& path) const {
    auto ulid = service_.find(path);
    if (!ulid) return std::nullopt;
    return service_.content(*ulid);
  }

  ovra_fake::FakeService service_;
  std::string token_;
  TestClock clock_;
  std::chrono::nanoseconds advance_per_nudge_{0};
  std::chrono::seconds poll_interval_{1};
  // Mirror mode: the engine downloads contents itself. Off where a test only sends local changes:
  // in mirror mode the engine downloads its own uploads again, and a file it has just written is
  // ignored by the watcher for a minute.
  bool mirror_files_ = true;
  // What the loop's idle waits tell the test: its notifier, and the newest generation that a pass
  // with nothing to do had started from.
  struct LoopProbe {
    std::atomic<ovra_core::Notifier*> notifier{nullptr};
    std::atomic<uint64_t> idle_seen{0};
  };
  std::shared_ptr<LoopProbe> probe_ = std::make_shared<LoopProbe>();
  std::unique_ptr<app::AccountRuntime> runtime_;

 private:
  void save_env(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace e2e
