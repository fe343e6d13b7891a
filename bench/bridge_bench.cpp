// Round trip of a command call through the webview bridge: page -> native -> page.
//
// A page on the local origin awaits 1,001 calls of a command one after another; the native
// handler notes the arrival time of each. The gap between two arrivals is one full round trip
// (the reply reaching the page's promise and the page's next call reaching the handler). The
// counters are the median and the 95th percentile of the 1,000 gaps, in milliseconds.
//
// Needs a display: run it inside the GUI test session,
//   app/shell/tests/run_gui.sh build/rel/bench/bridge_bench
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "shell/app.h"

namespace {

using Clock = std::chrono::steady_clock;

bool pump_until(const std::function<bool()>& done) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return true;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  auto app = shell::Application::create({"de.example.bench", "bench", {}, nullptr, false});
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  std::vector<Clock::time_point> arrivals;
  bool ready = false;
  (*app)->on_permission_check([](auto, auto, auto) { return true; });
  (*app)->on_command([&](shell::Invocation& inv) {
    if (inv.call.command == "ready") ready = true;
    if (inv.call.command == "tick") arrivals.push_back(Clock::now());
    inv.resolver.resolve(nullptr);
    return true;
  });
  shell::WindowOptions options;
  options.label = "bench";
  options.url = "index.html";
  options.bridge_allowlist = {"ovra://localhost"};
  // The local origin's policy forbids inline scripts; an init script drives the page.
  options.init_scripts = {{R"JS(
    window.addEventListener('load', async () => {
      const go = new Promise((resolve) => window.__ovraShell.listen('go', resolve));
      await window.__ovraShell.invoke('ready');
      await go;
      for (let i = 0; i < 1001; ++i) await window.__ovraShell.invoke('tick');
    });)JS",
                           {"ovra://localhost"}}};
  auto window = (*app)->create_window(options);
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  if (!pump_until([&] { return ready; })) {
    state.SkipWithError("the page did not start");
    return;
  }

  std::vector<double> gaps;
  for (auto _ : state) {
    arrivals.clear();
    (void)(*window)->emit("go", nullptr);
    if (!pump_until([&] { return arrivals.size() == 1001; })) {
      state.SkipWithError("calls did not finish");
      return;
    }
    for (size_t i = 1; i < arrivals.size(); ++i) {
      gaps.push_back(
          std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["median_ms"] = gaps[gaps.size() / 2];
  state.counters["p95_ms"] = gaps[gaps.size() * 95 / 100];
  state.counters["calls"] = static_cast<double>(gaps.size());
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
