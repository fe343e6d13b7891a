// Memory of a large files-on-demand account: the application's start-up path for one account
// (runtime, sync root registered and mounted, initial reconcile, placeholder pass) against the
// fake service in a child process, so memory figures are the client's own. Needs root and
// /dev/fuse.
//
// Everything (the account's home, its store and sync root) lives on a fresh ext4 image mounted
// through a loop device (OVRA_BENCH_DIR for where the image goes), so that the placeholders can
// be counted without going through the mount.
//
// The tree is the reconcile benchmark's: 100 top-level folders with 99 subfolders each, 10 items
// per folder (OVRA_BENCH_TOP_FOLDERS to change the 100). BM_OnDemandStart measures the start until
// every placeholder exists, then one more placeholder pass with nothing to do (the pass the state
// database's watch runs after each change of the store), then an idle minute. Counters: the
// resident set (`rss_*_mib`) and malloc's bytes in use (`heap_*_mib`) at each step, the peak of the
// start and the peak of the extra pass, and the paths the engine hides from its watcher
// (`ignored_*`: its ignore set, expired entries included) with the heap's highest sample during
// the start.
//
// OVRA_BENCH_LOG sets the log filter ("warn" unless given).
//
//   OVRA_BENCH_DIR=/path/on/disk ondemand_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int top_folders() {
  const char* v = std::getenv("OVRA_BENCH_TOP_FOLDERS");
  return v != nullptr ? std::max(1, std::atoi(v)) : 100;
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double heap_mib() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

struct Server {
  int port = 0;
  std::string token;
  bench::ChildService child;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

Server g_server;
fs::path g_dir;
std::size_t g_inodes_before = 0;
std::shared_ptr<app::AppContext> g_app;

Server start_server() {
  Server s;
  s.child = bench::ChildService([](const bench::ChildService::Serve& serve) {
    ovra_fake::FakeService svc(ovra_fake::Options{});
    if (!svc.start()) return;
    const std::string token = svc.issue_token();
    for (int t = 0; t < top_folders(); ++t) {
      const auto top = svc.create_folder("top" + std::to_string(t));
      std::vector<std::string> folders = {top};
      for (int sub = 0; sub < 99; ++sub) {
        folders.push_back(svc.create_folder("sub" + std::to_string(sub), top));
      }
      for (const auto& f : folders) {
        for (int i = 0; i < 10; ++i) svc.create_item(f, "item" + std::to_string(i) + ".txt", "x");
      }
    }
    serve({std::to_string(svc.port()), token});
    svc.stop();
  });
  const auto& words = s.child.words();
  s.port = std::atoi(words.at(0).c_str());
  s.token = words.at(1);
  return s;
}

// Paths the account's engine hides from its watcher (its ignore set), expired or not.
double ignore_entries() {
  return g_app->runtimes.read([](const auto& runtimes) {
    auto it = runtimes.find("bench");
    return it == runtimes.end() ? 0.0 : static_cast<double>(it->second.engine.ignore->size());
  });
}

// Inodes in use on the file system of `dir` (a fresh image of this benchmark's own): counted
// without looking through the mount, which would make the mount hold a node per file.
std::size_t inodes_used(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return static_cast<std::size_t>(v.f_files - v.f_ffree);
}

void BM_OnDemandStart(benchmark::State& state) {
  const std::size_t items = static_cast<std::size_t>(top_folders()) * 100 * 10;
  for (auto _ : state) {
    state.counters["rss_start_mib"] = rss_mib();
    state.counters["heap_start_mib"] = heap_mib();
    const auto t0 = Clock::now();
    g_app = bench::start_bench_account(g_dir, g_server.base_url(), g_server.token);
    // Every item's placeholder and every folder, besides what the image held before.
    const std::size_t folders = items / 10;
    std::size_t placed = 0;
    double heap_max = 0;
    double ignored_max = 0;
    while ((placed = inodes_used(g_dir) - g_inodes_before) < items + folders &&
           Clock::now() - t0 < std::chrono::minutes(60)) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      heap_max = std::max(heap_max, heap_mib());
      ignored_max = std::max(ignored_max, ignore_entries());
    }
    state.counters["heap_max_start_mib"] = heap_max;
    state.counters["ignored_max_start"] = ignored_max;
    state.counters["start_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["placeholders"] = static_cast<double>(placed);
    state.counters["peak_start_mib"] = bench::peak_rss_mib();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["rss_placed_mib"] = rss_mib();
    state.counters["heap_placed_mib"] = heap_mib();
    state.counters["ignored_placed"] = ignore_entries();

    bench::reset_peak_rss();
    const double before_pass = rss_mib();
    const auto p0 = Clock::now();
    auto pass = app::windows_cfapi::sync_placeholders(g_app, "bench");
    if (!pass) state.SkipWithError(pass.error().full_message().c_str());
    state.counters["pass_s"] = std::chrono::duration<double>(Clock::now() - p0).count();
    state.counters["pass_peak_over_mib"] = bench::peak_rss_mib() - before_pass;
    state.counters["rss_pass_mib"] = rss_mib();
    state.counters["heap_pass_mib"] = heap_mib();

    std::this_thread::sleep_for(std::chrono::seconds(60));
    state.counters["rss_idle_mib"] = rss_mib();
    state.counters["heap_idle_mib"] = heap_mib();
    state.counters["ignored_idle"] = ignore_entries();

    (void)app::main::stop_all_runtimes(*g_app);
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    g_app.reset();
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_OnDemandStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("OVRA_BENCH_DIR");
  const fs::path top = fs::path(dir ? dir : fs::temp_directory_path().string()) / "ovra-ondemand";
  fs::remove_all(top);
  fs::create_directories(top / "mnt");
  // A fresh ext4 image of its own, so its inode count is this account's files.
  const fs::path image = top / "image.ext4";
  const std::string mkfs =
      "truncate -s 16G '" + image.string() + "' && mkfs.ext4 -q -F -N 3000000 '" + image.string() +
      "' && mount -o loop '" + image.string() + "' '" + (top / "mnt").string() + "'";
  if (std::system(mkfs.c_str()) != 0) {
    std::cerr << "cannot make and mount an ext4 image (needs root and mkfs.ext4)\n";
    return 1;
  }
  g_dir = top / "mnt" / "bench";
  fs::create_directories(g_dir);
  g_inodes_before = inodes_used(g_dir);
  benchmark::Initialize(&argc, argv);
  // OVRA_BENCH_LOG (a filter such as "info") shows when the reconcile and each pass end.
  const char* log = std::getenv("OVRA_BENCH_LOG");
  if (auto filter = ovra_core::log::Filter::parse(log != nullptr ? log : "warn")) {
    ovra_core::log::set_filter(*filter);
  }
  // The fake service forks before this process has any threads.
  g_server = start_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server.child.stop();
  // The sync root's own mount may take a moment to go; the image is never emptied through it.
  bool unmounted = false;
  for (int i = 0; i < 30 && !(unmounted = ::umount2((top / "mnt").c_str(), 0) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!unmounted) ::umount2((top / "mnt").c_str(), MNT_DETACH);
  fs::remove(image);
  fs::remove_all(top);
  return 0;
}
