// Ignore-set lookups on the watcher's thread: a hit touches one shard, a miss purges the set.
// clang-format off
#include "ovra_core/log.h"  // before <filesystem>, see the watcher sources
#include "ovra_fs/watcher.h"
// clang-format on

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using ovra_fs::watcher::IgnoreSet;

void fill(IgnoreSet& set, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    set.ignore(fmt::format("/home/u/Sync/dir{}/file{}.txt", i % 97, i), 60);
}

void BM_IgnoreSetHit(benchmark::State& state) {
  IgnoreSet set;
  fill(set, state.range(0));
  const std::filesystem::path path = "/home/u/Sync/dir3/file3.txt";
  for (auto _ : state) benchmark::DoNotOptimize(set.is_ignored(path));
}
BENCHMARK(BM_IgnoreSetHit)->Arg(10)->Arg(1000)->Arg(100000);

void BM_IgnoreSetMiss(benchmark::State& state) {
  IgnoreSet set;
  fill(set, state.range(0));
  const std::filesystem::path path = "/home/u/Sync/elsewhere.txt";
  for (auto _ : state) benchmark::DoNotOptimize(set.is_ignored(path));
}
BENCHMARK(BM_IgnoreSetMiss)->Arg(10)->Arg(1000)->Arg(100000);

void BM_IgnorePath(benchmark::State& state) {
  IgnoreSet set;
  int64_t i = 0;
  for (auto _ : state) set.ignore(fmt::format("/home/u/Sync/f{}", i++ % 4096), 60);
}
BENCHMARK(BM_IgnorePath);

}  // namespace

BENCHMARK_MAIN();
