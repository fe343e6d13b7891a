// Hydration on demand through the mounted sync root, beside a plain download of the same file from
// the same server.
//
// The application's start-up path runs for one account: its runtime opens, its sync root is
// registered and mounted, and its placeholders appear, dehydrated. Programs then read the files
// through the mount, which fetches their content from the fake service on loopback. The fake runs
// in a child process, so memory and CPU figures are the client's own. Needs root and /dev/fuse.
//
// - BM_CurlDownload/<sync>: one GET of the large file, written to a file as it arrives (512 KiB
//   receive buffer); /1 also calls fdatasync before closing, as a hydration flushes what it writes.
// - BM_Hydration: a dehydrated placeholder of the same file read from start to end with 1 MiB
//   reads (as `cat` or a copy does); each iteration dehydrates it first, untimed. Counter
//   present_mb_s: the same reads once the content is present (the mount's own ceiling).
// - BM_FirstByte/<busy>: open and first read of a small dehydrated placeholder, alone (/0) or while
//   another thread hydrates the large file over and over (/1). The time is the iteration time;
//   counters p50_ms and max_ms.
// - cpu_s (downloads and hydration): this process's CPU time per round, user + system (the
//   mount, the provider and the reads; not the fake service).
//
// Each timed round of the download and of the hydration starts alike: the earlier copy gone
// (untimed), the page cache dropped and a pause (bench::settle_before_round).
//
// The large file's size comes from OVRA_BENCH_MIB (default 256); scratch files (the account's
// home, its sync root and the download) go below OVRA_BENCH_DIR (default the system temp folder).
//
//   hydration_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app_start.h"
#include "bench_support.h"
#include "child_service.h"
#include "ovra_core/log.h"
#include "ovra_fake/fake_service.h"
#include "platform/placeholder.h"

namespace {

using bench::pattern;
using bench::payload_size;
using bench::peak_rss_mib;
using bench::reset_peak_rss;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallSize = 4096;

struct Server {
  int port = 0;
  std::string token;
  std::string big;
  std::string small;
  bench::ChildService child;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

Server g_server;
int64_t g_size = 0;
fs::path g_dir;
fs::path g_big;  // the placeholders under the mounted sync root
fs::path g_small;
std::shared_ptr<app::AppContext> g_app;

Server start_server() {
  Server s;
  s.child = bench::ChildService([](const bench::ChildService::Serve& serve) {
    ovra_fake::FakeService svc(ovra_fake::Options{});
    if (!svc.start()) return;
    const std::string token = svc.issue_token();
    const std::string folder = svc.create_folder("Bench");
    const std::string big =
        svc.create_item(folder, "big.bin", pattern(static_cast<size_t>(g_size)));
    const std::string small = svc.create_item(folder, "small.txt", pattern(kSmallSize));
    serve({std::to_string(svc.port()), token, big, small});
    svc.stop();
  });
  const auto& words = s.child.words();
  s.port = std::atoi(words.at(0).c_str());
  s.token = words.at(1);
  s.big = words.at(2);
  s.small = words.at(3);
  return s;
}

// ---- the account ----

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<app::platform::PlaceholderState> state_of(const fs::path& p) {
  auto s = app::platform::get_placeholder_state(p);
  return s ? *s : std::nullopt;
}

// Starts the account as the program does: its runtime, then the connect of its sync root, whose
// session lays out the placeholders.
bool start_account() {
  g_app = bench::start_bench_account(g_dir, g_server.base_url(), g_server.token);
  const fs::path sync_root = g_dir / "home" / "Sync";
  g_big = sync_root / "Bench" / "big.bin";
  g_small = sync_root / "Bench" / "small.txt";
  return wait_for([] {
    if (!app::windows_cfapi::current_connection()) return false;
    auto b = state_of(g_big);
    auto m = state_of(g_small);
    return b && m && b->dehydrated() && m->dehydrated();
  });
}

void stop_account() {
  if (g_app) {
    (void)app::main::stop_all_runtimes(*g_app);
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    g_app.reset();
  }
}

// Drops the file's content once its hydration has ended (the file then is in sync and complete).
bool dehydrate(const fs::path& p) {
  if (!wait_for([&] {
        auto s = state_of(p);
        return s && s->in_sync && (s->dehydrated() || s->fully_present());
      })) {
    return false;
  }
  if (state_of(p)->dehydrated()) return true;
  // The provider's task may still hold the file for a moment after the last byte arrived.
  return wait_for([&] { return app::platform::dehydrate_placeholder(p).has_value(); },
                  std::chrono::seconds(10));
}

// The content a reader should get, compared piece by piece however the reads are cut.
class Expected {
 public:
  bool match(const char* data, std::size_t n) {
    while (n > 0) {
      if (at_ == block_.size()) {
        block_.resize(1 << 20);
        gen_.fill(block_.data(), block_.size());
        at_ = 0;
      }
      const std::size_t k = std::min(n, block_.size() - at_);
      if (std::memcmp(block_.data() + at_, data, k) != 0) return false;
      at_ += k;
      data += k;
      n -= k;
    }
    return true;
  }

 private:
  bench::Pattern gen_;
  std::string block_;
  std::size_t at_ = 0;
};

// Reads the file through the mount from start to end; the number of bytes, or -1 (also when
// `check` finds bytes that differ from the server's).
int64_t read_all(const fs::path& p, std::vector<char>& buf, bool check = false) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Expected expected;
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      total = -1;
      break;
    }
    if (n == 0) break;
    if (check && !expected.match(buf.data(), static_cast<std::size_t>(n))) {
      total = -1;
      break;
    }
    total += n;
  }
  ::close(fd);
  return total;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- libcurl baseline ----

void BM_CurlDownload(benchmark::State& state) {
  fs::create_directories(g_dir / "curl");
  const auto target = g_dir / "curl" / "big.bin";
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + g_server.token).c_str());
  const std::string url =
      g_server.base_url() + "api/v2/files/items/" + g_server.big + "/download?stream=1";
  reset_peak_rss();
  bench::RoundCpu cpu;
  for (auto _ : state) {
    // The earlier copy goes untimed, as the placeholder's dehydration does.
    state.PauseTiming();
    fs::remove(target);
    bench::settle_before_round();
    state.ResumeTiming();
    cpu.start();
    const bool done = bench::curl_download(c, h, url, target, state.range(0) != 0);
    cpu.stop();
    if (!done) {
      state.SkipWithError("curl download failed");
      break;
    }
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["cpu_s"] = cpu.per_round(static_cast<int64_t>(state.iterations()));
}

// ---- hydration ----

void BM_Hydration(benchmark::State& state) {
  std::vector<char> buf(1 << 20);
  reset_peak_rss();
  bench::RoundCpu cpu;
  for (auto _ : state) {
    state.PauseTiming();
    if (!dehydrate(g_big)) {
      state.SkipWithError("cannot dehydrate the large file");
      break;
    }
    bench::settle_before_round();
    state.ResumeTiming();
    cpu.start();
    const bool done = read_all(g_big, buf) == g_size;
    cpu.stop();
    if (!done) {
      state.SkipWithError("hydrating read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["cpu_s"] = cpu.per_round(static_cast<int64_t>(state.iterations()));
  // The same reads once the content is present: what the mount itself allows (untimed).
  const auto start = Clock::now();
  if (read_all(g_big, buf) == g_size) {
    state.counters["present_mb_s"] = static_cast<double>(g_size) / 1e6 /
                                     std::chrono::duration<double>(Clock::now() - start).count();
  }
  // What the reads got is the server's content (read again from the disk, untimed).
  if (read_all(g_big, buf, true) != g_size) state.SkipWithError("content differs");
}

// Hydrates the large file over and over until stopped.
class BusyHydration {
 public:
  BusyHydration() {
    worker_ = std::jthread([this](std::stop_token stop) {
      std::vector<char> buf(1 << 20);
      while (!stop.stop_requested()) {
        if (!dehydrate(g_big)) break;
        running_ = true;
        const bool ok = read_all(g_big, buf) == g_size;
        running_ = false;
        if (!ok) break;
        ++rounds_;
      }
      failed_ = !stop.stop_requested();
    });
  }
  bool running() const { return running_; }
  bool failed() const { return failed_; }
  int rounds() const { return rounds_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> rounds_{0};
  std::jthread worker_;
};

void BM_FirstByte(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  std::optional<BusyHydration> hydration;
  if (busy) hydration.emplace();
  std::vector<double> samples;
  std::vector<char> buf(64 * 1024);
  int step = 0;
  for (auto _ : state) {
    if (!dehydrate(g_small)) {
      state.SkipWithError("cannot dehydrate the small file");
      break;
    }
    if (busy) {
      // Spread the samples over the large file's hydration: some near its start, some later.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * (step++ % 10)));
      if (!wait_for([&] { return hydration->running() || hydration->failed(); }) ||
          hydration->failed()) {
        state.SkipWithError("the large hydration failed");
        break;
      }
    }
    const auto start = Clock::now();
    const int fd = ::open(g_small.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, buf.data(), buf.size());
    const auto took = Clock::now() - start;
    if (fd >= 0) ::close(fd);
    if (n != static_cast<ssize_t>(kSmallSize) ||
        std::memcmp(buf.data(), pattern(kSmallSize).data(), kSmallSize) != 0) {
      state.SkipWithError("small read failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples.push_back(ms(took));
  }
  if (busy) state.counters["large_rounds"] = hydration->rounds();
  hydration.reset();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
  }
}

}  // namespace

BENCHMARK(BM_CurlDownload)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Hydration)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstByte)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char** argv) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) {
    std::cerr << "hydration_bench mounts the sync root: run it as root with /dev/fuse\n";
    return 1;
  }
  g_size = payload_size(256);
  const char* dir = std::getenv("OVRA_BENCH_DIR");
  g_dir = fs::path(dir ? dir : fs::temp_directory_path().string()) / "ovra-hydration-bench";
  fs::remove_all(g_dir);
  fs::create_directories(g_dir);
  benchmark::Initialize(&argc, argv);
  // The client's debug lines (one per placeholder event) would go to the terminal.
  if (auto quiet = ovra_core::log::Filter::parse("warn")) ovra_core::log::set_filter(*quiet);
  // The fake service forks before this process has any threads.
  g_server = start_server();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 0;
  if (!start_account()) {
    std::cerr << "the account did not lay out its placeholders\n";
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  stop_account();
  g_server.child.stop();
  curl_global_cleanup();
  fs::remove_all(g_dir);
  return rc;
}
