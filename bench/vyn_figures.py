#!/usr/bin/python3
"""Runs bench_pubsub and bench_command_roundtrip several times and prints the
vyn figures against their raw baselines: per run (each ratio within one run of
the program) and the median over the runs, with the load average before each.

    bench/vyn_figures.py [--build build] [--runs 5] [--cpus 2-7]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(binary, cpus, pattern):
    command = ["taskset", "-c", cpus, binary, "--benchmark_format=json", "--benchmark_filter=" + pattern]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}


def figures(build, cpus):
    pubsub = run(os.path.join(build, "bin", "bench_pubsub"), cpus, ".")
    roundtrip = run(os.path.join(build, "bin", "bench_command_roundtrip"), cpus, "BM_PairedRoundTrip")

    def rate(name):
        return pubsub[name + "Throughput"]["items_per_second"]

    raw = rate("BM_RawPubSub")
    return {
        "raw pub/sub samples/s": raw,
        "pub/sub throughput": rate("BM_VynGpSv") / raw,
        "raw pub -> vyn sub": rate("BM_RawPublisherVynSubscriber") / raw,
        "vyn pub -> raw sub": rate("BM_VynPublisherRawSubscriber") / raw,
        "median latency": pubsub["BM_VynGpSvLatency"]["median_us"] / pubsub["BM_RawPubSubLatency"]["median_us"],
        "command round trip": roundtrip["BM_PairedRoundTrip"]["ratio"],
        "vyn sub syscalls/sample": pubsub["BM_RawPublisherVynSubscriberThroughput"].get("syscalls_per_sample", -1),
        "raw sub syscalls/sample": pubsub["BM_RawPubSubThroughput"].get("syscalls_per_sample", -1),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", default="2-7")
    args = parser.parse_args()

    rows = []
    for n in range(args.runs):
        load = os.getloadavg()[0]
        row = figures(args.build, args.cpus)
        rows.append(row)
        print(f"run {n + 1} (load {load:.1f}): " + ", ".join(f"{k} {v:.3g}" for k, v in row.items()), flush=True)
    print(f"\nmedian of {args.runs} runs (vyn / raw where a ratio):")
    for key in rows[0]:
        print(f"  {key:26} {statistics.median(r[key] for r in rows):.3g}")
    print(f"load now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
