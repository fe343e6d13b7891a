// Initial reconcile of a large remote tree from the fake service, and the CPU an idle account uses.
//
// The fake service runs in a child process (a fresh one per benchmark), so the figures are the
// client's own: its memory, its CPU.
//
// BM_InitialReconcile: 10,000 folders (100 top-level folders with 99 subfolders each) holding
// 100,000 items (10 per folder), reconciled into an empty store; argument 0 with mirror mode off
// (as the application runs), 1 with it on (every item also queues its download). Counters:
// `peak_rss_mib` (the client process), `network_s` (the same tree and item-page requests made
// alone with the API client), `network_share` (network_s over the reconcile's time; the rest is
// the store and the local folders), `store_written_mib` (bytes SQLite wrote to the database and
// its log, the final checkpoint included), `written_mib` (all the process wrote, local folders
// included) and `db_mib` (the database file's size at the end). The time is split between the
// sides: `client_cpu_s` (the reconcile's own thread), `client_other_cpu_s` (the client's other
// threads), `server_cpu_s` (the fake service's process) and `wait_s` (the rest of the wall time:
// the walk makes one request at a time, so this is mostly the round trips' wake-ups); the network
// run's `network_client_cpu_s` and `network_server_cpu_s` likewise.
//
// BM_AfterReconcile: the same tree, reconciled by a running sync loop (polls every second), which
// then goes on: idle polls, a folder renamed on the server (a folder refresh: the whole tree and
// every folder row), items renamed on the server, idle again. The client's resident set and
// heap are sampled at each step: `rss_*_mib` (VmRSS), `heap_*_mib` (bytes malloc hands out) and
// `peak_rss_mib`.
//
// BM_JobRunner/<queued>: the job runner's cost per job with that many jobs queued (and as many
// item rows); `jobs_per_s` over one pass of 2,000 trivial jobs, `steady_jobs_per_s` from the first
// job to the last, `start_ms` and `end_ms` what the pass spends before its first job and after
// its last (paid once per pass).
//
// BM_IdleAccount: a running sync loop with its watcher between two polls (poll interval 5 s, no
// changes); `cpu_share` is the client's user + system CPU time over a 3-second window divided by
// that window; `wakeups` counts the client's context switches in that window.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "child_service.h"
#include "ovra_api/client.h"
#include "ovra_core/channel.h"
#include "ovra_core/timestamp.h"
#include "ovra_fake/fake_service.h"
#include "ovra_fs/debouncer.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/reconcile.h"
#include "ovra_sync/sync_loop.h"
#include "sqlite_writes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratch(const std::string& tag) {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("ovra-bench-" + tag + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// CPU of the calling thread alone: the reconcile runs on it.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary and involuntary context switches of every thread: each wake-up of a sleeping thread
// counts one.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Bytes this process has caused to be written to storage (page-cache writes included): the store's
// files and the local folders the reconcile makes (a block each).
double written_mib() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value / (1024.0 * 1024.0);
  }
  return 0;
}

double file_mib(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<double>(n) / (1024.0 * 1024.0);
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The resident set now (peak_rss_mib is the high-water mark).
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Bytes malloc has handed out and not taken back (large blocks included).
double heap_mib() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// The fake service in a child process, seeded there; its folders' ids come back over a pipe.
class Server {
 public:
  using Seed = std::function<std::vector<std::string>(ovra_fake::FakeService&)>;

  explicit Server(const Seed& seed)
      : child_([&seed](const bench::ChildService::Serve& serve) {
          ovra_fake::FakeService svc;
          if (!svc.start()) return;
          std::vector<std::string> words = {std::to_string(svc.port()), svc.issue_token()};
          for (auto& f : seed(svc)) words.push_back(std::move(f));
          serve(words);
          svc.stop();
        }) {
    const auto& words = child_.words();
    port_ = std::atoi(words.at(0).c_str());
    token_ = words.at(1);
    folders_.assign(words.begin() + 2, words.end());
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& token() const { return token_; }
  const std::vector<std::string>& folders() const { return folders_; }
  // The service's CPU so far (all its threads).
  double cpu_seconds() const { return child_.cpu_seconds(); }

 private:
  bench::ChildService child_;
  int port_ = 0;
  std::string token_;
  std::vector<std::string> folders_;
};

ovra_sync::Engine make_engine(const Server& svc, const fs::path& dir,
                              std::shared_ptr<ovra_core::Notifier> notifier,
                              ovra_core::Receiver<ovra_sync::EngineCommand>* control,
                              bool mirror = false, std::stop_token stop = {}) {
  auto store = ovra_state::store::open(dir / "state.db");
  auto api = ovra_api::ApiClient::create(svc.base_url(), svc.token());
  if (!store || !api) std::abort();
  ovra_sync::EngineSettings settings;
  settings.poll_interval_secs = 5;
  settings.mirror_files = mirror;
  settings.sync_root = dir / "root";
  settings.mappings.push_back({.id = "default",
                               .folder_id = std::nullopt,
                               .local_path = settings.sync_root,
                               .include_subfolders = true,
                               .enabled = true,
                               .excluded_folder_ids = {},
                               .excluded_local_paths = {}});
  ovra_sync::EngineOptions options{ovra_sync::system_wall_clock(), notifier};
  options.stop = stop;
  auto [engine, rx] =
      ovra_sync::engine::new_engine(std::move(*api), std::move(*store), settings, options);
  if (control) *control = std::move(rx);
  return engine;
}

// Top-level folders of the tree (each with 99 subfolders and 10 items per folder): 100 unless
// OVRA_BENCH_TOP_FOLDERS says otherwise.
int top_folders() {
  const char* v = std::getenv("OVRA_BENCH_TOP_FOLDERS");
  return v != nullptr ? std::max(1, std::atoi(v)) : 100;
}

// The tree of the reconcile benchmarks; returns its folders' ids.
std::vector<std::string> seed_tree(ovra_fake::FakeService& fake) {
  std::vector<std::string> folders;
  for (int t = 0; t < top_folders(); ++t) {
    auto top = fake.create_folder("top" + std::to_string(t));
    folders.push_back(top);
    for (int s = 0; s < 99; ++s)
      folders.push_back(fake.create_folder("sub" + std::to_string(s), top));
  }
  for (const auto& f : folders) {
    for (int i = 0; i < 10; ++i) fake.create_item(f, "item" + std::to_string(i) + ".txt", "x");
  }
  return folders;
}

void BM_InitialReconcile(benchmark::State& state) {
  const auto s0 = Clock::now();
  const Server svc(seed_tree);
  const std::vector<std::string>& folders = svc.folders();
  state.counters["seed_s"] = std::chrono::duration<double>(Clock::now() - s0).count();

  // The requests of the reconcile alone: the tree, then one page of every folder.
  auto api = ovra_api::ApiClient::create(svc.base_url(), svc.token());
  const auto n0 = Clock::now();
  const double nc0 = thread_cpu_seconds();
  const double ns0 = svc.cpu_seconds();
  if (!ovra_api::client::list_folder_tree(*api)) std::abort();
  for (const auto& f : folders) {
    if (!ovra_api::client::list_folder_items(*api, f, 1, ovra_sync::engine::kReconcilePageSize)) {
      std::abort();
    }
  }
  const double network_s = std::chrono::duration<double>(Clock::now() - n0).count();
  state.counters["network_client_cpu_s"] = thread_cpu_seconds() - nc0;
  state.counters["network_server_cpu_s"] = svc.cpu_seconds() - ns0;

  const bool mirror = state.range(0) != 0;
  double total_s = 0;
  double written = 0;
  double store_written = 0;
  double db_size = 0;
  double client_cpu = 0;
  double process_cpu = 0;
  double server_cpu = 0;
  // The counting layer leaves out memory-mapped reads, which changes the resident set: without it
  // (OVRA_BENCH_SQLITE_WRITES=0) peak_rss_mib is the application's own.
  const char* count_writes = std::getenv("OVRA_BENCH_SQLITE_WRITES");
  if (count_writes == nullptr || std::string(count_writes) != "0") bench::sqlite_writes::install();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch("reconcile");
    std::optional<ovra_sync::Engine> engine = make_engine(svc, dir, nullptr, nullptr, mirror);
    state.ResumeTiming();
    const double w0 = written_mib();
    const double sw0 = bench::sqlite_writes::written_mib();
    const double c0 = thread_cpu_seconds();
    const double p0 = cpu_seconds();
    const double srv0 = svc.cpu_seconds();
    const auto t0 = Clock::now();
    auto done = ovra_sync::engine::initial_reconcile(*engine);
    total_s += std::chrono::duration<double>(Clock::now() - t0).count();
    client_cpu += thread_cpu_seconds() - c0;
    process_cpu += cpu_seconds() - p0;
    server_cpu += svc.cpu_seconds() - srv0;
    if (!done) state.SkipWithError(done.error().full_message().c_str());
    state.PauseTiming();
    // The last connection's close checkpoints the log into the database file.
    auto closed = engine->store.closed_signal();
    engine.reset();
    closed->wait_for(std::chrono::minutes(5));
    written += written_mib() - w0;
    store_written += bench::sqlite_writes::written_mib() - sw0;
    db_size = file_mib(dir / "state.db");
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  const double per_iter = total_s / iterations;
  state.counters["reconcile_s"] = per_iter;
  state.counters["client_cpu_s"] = client_cpu / iterations;
  state.counters["client_other_cpu_s"] = (process_cpu - client_cpu) / iterations;
  state.counters["server_cpu_s"] = server_cpu / iterations;
  // The walk waits for one request at a time, so the client and the service seldom run at once:
  // the rest of the wall time is neither on a CPU (the round trips' wake-ups, the disk).
  state.counters["wait_s"] = std::max(0.0, per_iter - (client_cpu + server_cpu) / iterations);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["network_s"] = network_s;
  state.counters["network_share"] = network_s / per_iter;
  state.counters["items"] = static_cast<double>(folders.size() * 10);
  state.counters["folders"] = static_cast<double>(folders.size());
  state.counters["written_mib"] = written / static_cast<double>(state.iterations());
  state.counters["store_written_mib"] = store_written / static_cast<double>(state.iterations());
  state.counters["db_mib"] = db_size;
}
// Argument: mirror mode (1: every item also queues its download).
BENCHMARK(BM_InitialReconcile)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AfterReconcile(benchmark::State& state) {
  const Server svc(seed_tree);
  const std::vector<std::string>& folders = svc.folders();
  auto api = ovra_api::ApiClient::create(svc.base_url(), svc.token());
  if (!api) std::abort();
  for (auto _ : state) {
    auto dir = scratch("after");
    const double rss_start = rss_mib();
    const double heap_start = heap_mib();
    auto notifier = std::make_shared<ovra_core::Notifier>();
    auto [ctx, control] = ovra_core::make_channel<ovra_sync::EngineCommand>();
    auto [etx, events] = ovra_core::make_channel<ovra_fs::watcher::LocalEvent>(notifier);
    auto engine = make_engine(svc, dir, notifier, &control);
    ovra_sync::SyncLoopOptions options;
    options.poll_interval = std::chrono::seconds(1);
    const auto t0 = Clock::now();
    std::jthread loop([&, e = engine]() mutable {
      ovra_sync::engine::run(std::move(e), std::move(control), std::move(events), notifier,
                             std::move(options));
    });
    while (!ovra_sync::engine::status_snapshot(engine).running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["reconcile_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto sample = [&](const std::string& step) {
      state.counters["rss_" + step + "_mib"] = rss_mib();
      state.counters["heap_" + step + "_mib"] = heap_mib();
    };
    // The highest resident set seen from here on, looked at every 100 ms.
    double rss_max_after = 0;
    const auto wait = [&](int seconds) {
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < until) {
        rss_max_after = std::max(rss_max_after, rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    sample("reconciled");
    wait(10);
    sample("polled");
    // A folder renamed on the server: its event queues a refresh of the whole tree.
    if (!ovra_api::client::rename_folder(*api, folders.front(), "top0-renamed")) std::abort();
    wait(10);
    sample("refreshed");
    // Items renamed on the server: each event refreshes its row.
    auto page = ovra_api::client::list_folder_items(*api, folders.back(), 1, 100);
    if (!page) std::abort();
    for (const auto& item : page->data) {
      if (!ovra_api::client::update_item(*api, item.ulid, "renamed-" + item.name)) std::abort();
    }
    wait(10);
    sample("changed");
    wait(40);  // past the 30 s for which the reconcile hid its folders
    sample("idle");
    state.counters["rss_start_mib"] = rss_start;
    state.counters["heap_start_mib"] = heap_start;
    state.counters["rss_max_after_mib"] = rss_max_after;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    engine.control.send(ovra_sync::EngineCommand::Shutdown);
    loop.join();
    auto closed = engine.store.closed_signal();
    { auto gone = std::move(engine); }
    closed->wait_for(std::chrono::minutes(5));
    fs::remove_all(dir);
  }
  state.counters["items"] = static_cast<double>(folders.size() * 10);
}
BENCHMARK(BM_AfterReconcile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The job runner's own cost per job with `queued` jobs waiting (and as many item rows, as after a
// mirror-mode reconcile): 2,000 trivial jobs are run from the front of the queue.
void BM_JobRunner(benchmark::State& state) {
  const auto queued = state.range(0);
  constexpr int64_t kRun = 2'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch("jobs");
    const Server svc([](ovra_fake::FakeService&) { return std::vector<std::string>{}; });
    std::stop_source stop;
    std::optional<ovra_sync::Engine> engine =
        make_engine(svc, dir, nullptr, nullptr, true, stop.get_token());
    {
      auto lease = engine->store.pool().acquire();
      if (!lease) std::abort();
      const std::string payload =
          *ovra_state::JobKind{ovra_state::JobKind::ApplyDelete{"01HXITEM"}}.to_json();
      const std::string n = std::to_string(queued);
      const std::string now = ovra_core::timestamp::to_store_text(ovra_core::timestamp::now());
      const std::string sql =
          "BEGIN; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + n +
          ") INSERT INTO items(ulid, name, folder_ulid, local_path, version_number, size, "
          "mtime_unix, updated_at) SELECT printf('01HXITEM%08d', i), printf('f%d', i), "
          "printf('F%d', i / 10), printf('/sync/F%d/f%d', i / 10, i), 1, 1, 0, '" +
          now +
          "' FROM c; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
          n +
          ") INSERT INTO jobs(kind, payload, state, attempts, next_attempt_at, created_at) "
          "SELECT 'apply_delete', '" +
          payload + "', 'pending', 0, '" + now + "', '" + now +
          "' FROM c; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
      // The filled queue goes into the database file first: left in the log, it would be written
      // back by the checkpoint of whichever timed job crosses the checkpoint interval, a cost of
      // the setup that grows with the queue.
      if (!(*lease)->exec(sql.c_str())) std::abort();
    }
    int64_t ran = 0;
    Clock::time_point first, last;
    ovra_sync::JobHandlers handlers;
    handlers.apply_remote_delete = [&](const ovra_sync::Engine&, std::string_view) {
      last = Clock::now();
      if (++ran == 1) first = last;
      if (ran == kRun) stop.request_stop();
      return ovra_core::Result<void>();
    };
    state.ResumeTiming();
    const auto t0 = Clock::now();
    ovra_sync::engine::run_due_jobs(*engine, handlers);
    const auto t1 = Clock::now();
    const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double s = secs(t1 - t0);
    // The pass as a whole, and apart: the pass's start (its first due-job query) and end (the
    // pending count), which are paid once per pass, and the jobs between, paid per job.
    state.counters["jobs_per_s"] = static_cast<double>(ran) / s;
    state.counters["ms_per_job"] = s * 1000 / static_cast<double>(ran);
    state.counters["steady_jobs_per_s"] = static_cast<double>(ran - 1) / secs(last - first);
    state.counters["start_ms"] = secs(first - t0) * 1000;
    state.counters["end_ms"] = secs(t1 - last) * 1000;
    state.PauseTiming();
    auto closed = engine->store.closed_signal();
    engine.reset();
    closed->wait_for(std::chrono::minutes(5));
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JobRunner)
    ->Arg(1'500)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_IdleAccount(benchmark::State& state) {
  const Server svc([](ovra_fake::FakeService& fake) {
    auto docs = fake.create_folder("Docs");
    for (int i = 0; i < 100; ++i)
      fake.create_item(docs, std::string("f").append(std::to_string(i)), "content");
    return std::vector<std::string>{docs};
  });

  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch("idle");
    auto notifier = std::make_shared<ovra_core::Notifier>();
    auto [tx, events] = ovra_core::make_channel<ovra_fs::watcher::LocalEvent>(notifier);
    auto [ctx, control] = ovra_core::make_channel<ovra_sync::EngineCommand>();
    auto engine = make_engine(svc, dir, notifier, &control);
    fs::create_directories(dir / "root");
    auto watcher = ovra_fs::watcher::DebouncedWatcher::create(
        ovra_fs::watcher::DebouncedWatcher::kDebounce, ovra_fs::watcher::DebouncedWatcher::kTick,
        [h = ovra_fs::watcher::EventHandler{tx, engine.ignore}](
            const ovra_fs::watcher::Batch& b) mutable {
          ovra_fs::watcher::handle_debounced_events(h, b);
        });
    if (!watcher || !(*watcher)->watch(dir / "root")) std::abort();
    std::jthread loop([&, e = engine]() mutable {
      ovra_sync::engine::run(std::move(e), std::move(control), std::move(events), notifier);
    });
    // Let the start (reconcile of 100 items) finish, then measure between polls.
    while (!ovra_sync::engine::status_snapshot(engine).running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The files the start wrote reach the watcher too: wait out their debounce and delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    state.ResumeTiming();
    const double c0 = cpu_seconds();
    const long w0 = context_switches();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_share"] = (cpu_seconds() - c0) / window;
    state.counters["cpu_ms"] = (cpu_seconds() - c0) * 1000;
    // The benchmark's own sleeping thread wakes once.
    state.counters["wakeups"] = static_cast<double>(context_switches() - w0);
    state.PauseTiming();
    engine.control.send(ovra_sync::EngineCommand::Shutdown);
    loop.join();
    watcher->reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdleAccount)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
