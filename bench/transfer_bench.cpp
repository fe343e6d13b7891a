// Throughput and peak memory of the download and upload jobs against the fake service on
// loopback, beside libcurl moving the same bytes to and from the same server.
//
// The fake service runs in a child process, a fresh one for each benchmark, so the memory figures
// are the client's alone (the fake keeps every file in memory) and no benchmark inherits the
// fake's state from another. The payload size comes
// from OVRA_BENCH_MIB (default 1024); scratch files go below OVRA_BENCH_DIR (default the system
// temp folder).
//
//   transfer_bench --benchmark_counters_tabular=true
//
// Counters: bytes_per_second (Google Benchmark), peak_rss_mib (the process's resident-set high
// water mark during the benchmark, reset before it starts), caches_dropped (downloads: 1 when every
// round started from a dropped page cache, which needs root; see bench::settle_before_round), cpu_s
// (downloads: the client's CPU time per round, user + system).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_service.h"
#include "ovra_api/chunked.h"
#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/jobs.h"

namespace {

using bench::pattern;
using bench::payload_size;
using bench::peak_rss_mib;
using bench::reset_peak_rss;

// Connection details of the running fake, together with the handle of its child process.
// `base_url()` ends in "/", so the paths appended to it in this benchmark start without one.
struct Server {
  int port = 0;
  std::string token;
  std::string folder;
  std::string item;
  bench::ChildService child;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Replaced by `restart_server`. The helpers read it at call time, so URLs, headers and clients
// must be built after the restart or they carry the old port and token.
Server g_server;
// Payload length in bytes. `main` sets it before any benchmark runs, because the served item, the
// upload source and the throughput figure all depend on it.
int64_t g_size = 0;
std::filesystem::path g_dir;

// The callback passes four words to `serve`, and the parent reads them back by position: port,
// token, folder, item. Both sides must keep that order; `at()` throws when fewer words arrived.
Server start_server() {
  Server s;
  s.child = bench::ChildService([](const bench::ChildService::Serve& serve) {
    ovra_fake::Options options;
    options.admin_routes = true;
    // 64 × 2^30 = 68,719,476,736 bytes (64 GiB), the largest upload this fake is set to accept.
    options.max_upload_size = int64_t{64} << 30;
    ovra_fake::FakeService svc(options);
    if (!svc.start()) return;
    const std::string token = svc.issue_token();
    const std::string folder = svc.create_folder("Bench");
    const std::string item =
        svc.create_item(folder, "payload.bin", pattern(static_cast<size_t>(g_size)));
    serve({std::to_string(svc.port()), token, folder, item});
    svc.stop();
  });
  const auto& words = s.child.words();
  s.port = std::atoi(words.at(0).c_str());
  s.token = words.at(1);
  s.folder = words.at(2);
  s.item = words.at(3);
  return s;
}

// A fresh server for each benchmark, so that none inherits the memory state that an earlier one
// left in the fake (its allocations are large and slow to fault in).
void restart_server() {
  // Stopped before the new one starts: `start_server` runs in full before the assignment, so
  // otherwise two fakes would hold their payloads in memory at once.
  g_server.child.stop();
  g_server = start_server();
}

// ---- libcurl baseline ----

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The returned list must outlive the transfer, since libcurl keeps only a pointer to it. The
// strings may be temporaries because `curl_slist_append` copies them.
Slist auth_headers(std::vector<std::string> extra = {}) {
  curl_slist* l = nullptr;
  l = curl_slist_append(l, ("Authorization: Bearer " + g_server.token).c_str());
  l = curl_slist_append(l, "Accept: application/json");
  // A name with nothing after the colon removes the header, so libcurl never waits for a "100
  // Continue" before sending a body.
  l = curl_slist_append(l, "Expect:");
  for (const auto& h : extra) l = curl_slist_append(l, h.c_str());
  return Slist(l);
}

// libcurl's write callback. It appends, so callers clear a string they reuse; returning anything
// but `size * n` would make libcurl abort the transfer.
size_t to_string(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request on a reused handle; returns the status and the body.
long perform(CURL* c, const std::string& method, const std::string& path, const Slist& headers,
             const char* body, size_t body_len, std::string* reply) {
  // Clears all options, so a request cannot inherit the body or method of the one before, but
  // keeps the handle's open connections for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, (g_server.base_url() + path).c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Null means no body, while "" with length 0 sends an empty one. The bytes are not copied and
  // must stay alive until the transfer returns.
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    // The length is given explicitly because libcurl would otherwise use `strlen` and cut binary
    // chunks at their first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_len));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_string);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
  // 0 stands for a transport failure; it matches no expected status, so callers need only one
  // comparison.
  if (curl_easy_perform(c) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Takes an uploaded file out of the fake between rounds, so that stored payloads do not pile up.
// An empty id skips the item but still clears `_fake/requests`. Replies are ignored.
void admin_cleanup(const std::string& created_item) {
  Curl c(curl_easy_init());
  std::string reply;
  Slist h = auth_headers();
  if (!created_item.empty())
    perform(c.get(), "DELETE", "_fake/items/" + created_item, h, nullptr, 0, &reply);
  perform(c.get(), "DELETE", "_fake/requests", h, nullptr, 0, &reply);
}

// ---- the engine ----

struct Client {
  std::unique_ptr<ovra_sync::Engine> engine;
};

// Starts from an emptied folder and a new state database, so jobs and rows of an earlier run
// cannot affect this one. Aborts when the store or the API client cannot be made.
Client make_client(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "root");
  auto store = ovra_state::store::open(dir / "state.db");
  // The total limit covers the whole body, and a large payload could outlast the default 60 s.
  auto api = ovra_api::ApiClient::create(g_server.base_url(), g_server.token,
                                         ovra_api::HttpLimits{std::chrono::minutes(10), {}});
  if (!store || !api) std::abort();
  ovra_sync::EngineSettings settings;
  settings.sync_root = dir / "root";
  auto [engine, rx] = ovra_sync::engine::new_engine(std::move(*api), std::move(*store), settings);
  return Client{std::make_unique<ovra_sync::Engine>(std::move(engine))};
}

// Queues the job, runs what is due and reads back the newest job. Success needs both the same id
// and the state "done", so a job left waiting for a retry counts as a failure.
bool run_one_job(const ovra_sync::Engine& engine, const ovra_state::JobKind& job) {
  auto payload = job.to_json();
  auto id = ovra_state::store::enqueue_job(engine.store, job.kind_text(), *payload);
  ovra_sync::engine::run_due_jobs(engine);
  auto jobs = ovra_state::store::list_recent_jobs(engine.store, 1);
  return id && jobs && !jobs->empty() && (*jobs)[0].id == *id && (*jobs)[0].state == "done";
}

void finish(benchmark::State& state) {
  // Three rounds of a 1 GiB payload give 3 × 1,073,741,824 = 3,221,225,472 bytes, which the
  // library divides by the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// ---- downloads ----

void BM_DownloadJob(benchmark::State& state) {
  restart_server();
  Client client = make_client(g_dir / "download-job");
  const auto root = g_dir / "download-job" / "root";
  const auto target = root / "payload.bin";
  // A download waits for its folder to be laid out; the reconcile would have written this row.
  if (!ovra_state::store::upsert_folder(
          client.engine->store,
          ovra_state::FolderRow{g_server.folder, "Bench", std::nullopt, root.string()})) {
    state.SkipWithError("folder row not written");
    return;
  }
  // Reset only after the setup, so that a peak reached while building the client and its store is
  // not reported.
  reset_peak_rss();
  bench::RoundCpu cpu;
  bool dropped = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    // The call stands left of `&&` so that it runs in every round; the other way round, one failed
    // drop would skip it from then on.
    dropped = bench::settle_before_round() && dropped;
    state.ResumeTiming();
    cpu.start();
    const bool done = run_one_job(
        *client.engine, ovra_state::JobKind{ovra_state::JobKind::Download{g_server.item}});
    cpu.stop();
    if (!done) {
      // `SkipWithError` only marks the run as failed; the `break` is what leaves the loop.
      state.SkipWithError("download job failed");
      break;
    }
  }
  finish(state);
  state.counters["caches_dropped"] = dropped ? 1 : 0;
  state.counters["cpu_s"] = cpu.per_round(static_cast<int64_t>(state.iterations()));
}

void BM_CurlDownload(benchmark::State& state) {
  restart_server();
  std::filesystem::create_directories(g_dir / "curl");
  const auto target = g_dir / "curl" / "payload.bin";
  Curl c(curl_easy_init());
  Slist h = auth_headers();
  reset_peak_rss();
  const std::string url =
      g_server.base_url() + "api/v2/files/items/" + g_server.item + "/download?stream=1";
  bench::RoundCpu cpu;
  bool dropped = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    dropped = bench::settle_before_round() && dropped;
    state.ResumeTiming();
    cpu.start();
    const bool done = bench::curl_download(c.get(), h.get(), url, target, state.range(0) != 0);
    cpu.stop();
    if (!done) {
      state.SkipWithError("curl download failed");
      break;
    }
  }
  finish(state);
  state.counters["caches_dropped"] = dropped ? 1 : 0;
  state.counters["cpu_s"] = cpu.per_round(static_cast<int64_t>(state.iterations()));
}

// ---- uploads ----

std::filesystem::path upload_source() {
  // An existing file of the right size is reused without comparing its content, so the upload
  // benchmarks of one run share a single source.
  const auto p = g_dir / "upload-source.bin";
  if (!std::filesystem::exists(p) ||
      std::filesystem::file_size(p) != static_cast<uintmax_t>(g_size)) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const std::string block = pattern(1 << 20);
    // The last block may be partial: 1.5 MiB writes 1,048,576 bytes, then 524,288, and `left` ends
    // at -524,288.
    for (int64_t left = g_size; left > 0; left -= static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, 1 << 20)));
    }
  }
  return p;
}

void BM_UploadJob(benchmark::State& state) {
  restart_server();
  Client client = make_client(g_dir / "upload-job");
  const auto source = upload_source();
  int n = 0;
  reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    const auto local = g_dir / "upload-job" / "root" / ("upload-" + std::to_string(n++) + ".bin");
    // A hard link gives each round a new path without copying the payload. Both names lie below
    // `g_dir`, as links cannot cross file systems, and removing the link later leaves the source
    // intact.
    std::filesystem::create_hard_link(source, local);
    state.ResumeTiming();
    const bool ok =
        run_one_job(*client.engine, ovra_state::JobKind{ovra_state::JobKind::Upload{
                                        local.string(), std::nullopt, g_server.folder}});
    state.PauseTiming();
    // The row for the local path supplies the new item's id; without a row the id is empty and
    // only the request cleanup runs.
    auto row = ovra_state::store::get_item_by_path(client.engine->store, local.string());
    admin_cleanup(row && *row ? (*row)->ulid : std::string());
    std::filesystem::remove(local);
    // The timer must be running when the loop comes round again, because the library stops it
    // itself after the last round.
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("upload job failed");
      break;
    }
  }
  finish(state);
  state.counters["chunk_size_mib"] =
      static_cast<double>(ovra_sync::engine::upload_chunk_size(*client.engine)) / (1 << 20);
}

// The same protocol by hand: whole-file digest, create, every chunk with its digest, complete.
void BM_CurlUpload(benchmark::State& state) {
  restart_server();
  const auto source = upload_source();
  // The argument is in MiB: 8 becomes 8,388,608, and 64 becomes 67,108,864, exactly
  // `kMaxChunkSize`, the largest size `read_chunk` accepts.
  const int64_t chunk_size = state.range(0) << 20;
  Curl c(curl_easy_init());
  int n = 0;
  reset_peak_rss();
  for (auto _ : state) {
    const std::string name = "curl-" + std::to_string(n++) + ".bin";
    auto digest = ovra_api::chunked::sha256_file(source);
    nlohmann::ordered_json create = {{"filename", name},
                                     {"size", g_size},
                                     {"sha256", *digest},
                                     {"folder_ulid", g_server.folder},
                                     {"chunk_size", chunk_size}};
    const std::string create_body = create.dump();
    std::string reply;
    if (perform(c.get(), "POST", "api/v2/files/uploads",
                auth_headers({"Content-Type: application/json"}), create_body.data(),
                create_body.size(), &reply) != 201) {
      state.SkipWithError("create failed");
      break;
    }
    const auto session = nlohmann::json::parse(reply)["data"];
    const std::string id = session["upload_id"];
    // Chunks are cut by the size in the server's reply, not the requested one. At 8 MiB, index 2
    // starts at byte 16,777,216.
    const int64_t size = session["chunk_size_bytes"];
    bool ok = true;
    for (int64_t index : session["missing_chunks"].get<std::vector<int64_t>>()) {
      auto bytes = ovra_api::chunked::read_chunk(source, index, size);
      const std::string sha = ovra_api::chunked::sha256_hex(*bytes);
      reply.clear();
      if (perform(
              c.get(), "PUT", "api/v2/files/uploads/" + id + "/chunks/" + std::to_string(index),
              auth_headers({"Content-SHA256: " + sha, "Content-Type: application/octet-stream"}),
              bytes->data(), bytes->size(), &reply) != 200) {
        // The `break` leaves only the chunk loop; `ok` carries the failure out, so the complete
        // request below is not sent.
        ok = false;
        break;
      }
    }
    reply.clear();
    if (!ok || perform(c.get(), "POST", "api/v2/files/uploads/" + id + "/complete", auth_headers(),
                       "", 0, &reply) != 200) {
      state.SkipWithError("chunk or complete failed");
      break;
    }
    state.PauseTiming();
    const auto done = nlohmann::json::parse(reply)["data"];
    admin_cleanup(done["item"].is_object() ? done["item"]["ulid"].get<std::string>() : "");
    state.ResumeTiming();
  }
  finish(state);
}

}  // namespace

// Iterations are fixed because each moves the whole payload. Real time is used since waiting for
// the network, the disk and the child process does not show in the client's CPU time.
BENCHMARK(BM_DownloadJob)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UploadJob)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUpload)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  g_size = payload_size(1024);
  const char* dir = std::getenv("OVRA_BENCH_DIR");
  // The own subfolder matters: the final `remove_all` deletes `g_dir`, and must not take a folder
  // the user named with it.
  g_dir = std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().string()) /
          "ovra-transfer-bench";
  std::filesystem::create_directories(g_dir);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stopped here rather than left to the global's destructor, which would run only after `main`
  // has returned.
  g_server.child.stop();
  std::filesystem::remove_all(g_dir);
  curl_global_cleanup();
  return 0;
}
