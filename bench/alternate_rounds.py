#!/usr/bin/env python3
"""Alternated rounds of two benchmark commands, A B A B ..., each a whole process.

With --c, a third command runs after B in each round (A B C A B C ...), and C/B is shown too:
the tree before a change beside the one after it, both against the same baseline.

Each command is one Google Benchmark program with its arguments and a filter that selects one
benchmark; its throughput (bytes_per_second, averaged over the benchmark's iterations) and one
counter (--counter, default cpu_s) are read from the program's JSON output. Prints every round
with the load average before it, then the ratios pair by pair and each side's figures as
min / median / max, with the load over all rounds.

  bench/alternate_rounds.py --rounds 10 \\
      --a 'build/rel/bench/transfer_bench --benchmark_filter=BM_DownloadJob/' \\
      --b 'build/rel/bench/transfer_bench --benchmark_filter=BM_CurlDownload/1/'
"""
import argparse
import json
import shlex
import statistics
import subprocess
import sys
import tempfile


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run(command, counter):
    """Runs one command; returns (MB/s, the counter) of its one benchmark."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        argv = shlex.split(command) + ["--benchmark_out_format=json", "--benchmark_out=" + out.name]
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"{command}: exit {done.returncode}\n{done.stderr}")
        text = open(out.name).read()
    if not text:
        sys.exit(f"{command}: no benchmark ran\n{done.stderr}")
    runs = [b for b in json.loads(text)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1:
        sys.exit(f"{command}: selects {len(runs)} benchmarks, not one")
    b = runs[0]
    if b.get("error_occurred"):
        sys.exit(f"{command}: {b.get('error_message')}")
    return b["bytes_per_second"] / 1e6, float(b.get(counter, float("nan")))


def spread(values):
    return "{:.2f} / {:.2f} / {:.2f}".format(min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--a", required=True, help="command A")
    parser.add_argument("--b", required=True, help="command B, the baseline")
    parser.add_argument("--c", help="command C, optional")
    parser.add_argument("--counter", default="cpu_s", help="a counter to show for each side")
    args = parser.parse_args()
    sides = [("A", args.a), ("B", args.b)] + ([("C", args.c)] if args.c else [])
    rates = {name: [] for name, _ in sides}
    counters = {name: [] for name, _ in sides}
    loads = []
    print("round  load " + "".join(f"  {n} MB/s  {n} {args.counter}" for n, _ in sides) +
          "   A/B" + ("   C/B" if args.c else ""), flush=True)
    for i in range(args.rounds):
        loads.append(load_average())
        line = f"{i + 1:5d} {loads[-1]:5.1f}"
        for name, command in sides:
            rate, counter = run(command, args.counter)
            rates[name].append(rate)
            counters[name].append(counter)
            line += f" {rate:8.1f} {counter:8.3f}"
        loads.append(load_average())
        line += f" {rates['A'][-1] / rates['B'][-1]:5.2f}"
        if args.c:
            line += f" {rates['C'][-1] / rates['B'][-1]:5.2f}"
        print(line, flush=True)
    print(f"load {min(loads):.1f}-{max(loads):.1f}; min / median / max over {args.rounds} rounds:")
    for name, _ in sides[0:1] + sides[2:]:
        ratios = [x / y for x, y in zip(rates[name], rates["B"])]
        print(f"  {name}/B      {spread(ratios)}   (below 1.0: {sum(r < 1.0 for r in ratios)}, "
              f"below 0.95: {sum(r < 0.95 for r in ratios)})")
    for name, _ in sides:
        print(f"  {name} MB/s   {spread(rates[name])}   {args.counter} {spread(counters[name])}")


if __name__ == "__main__":
    main()
