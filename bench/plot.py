#!/usr/bin/python3
"""Draws the benchmark's ns per step against K, from its JSON output: the literal
baseline, the plain loop, the fast path, and the core's limits (the K^2 multiply-adds
or divisions at the probe's rates, and the dependent chain from one step to the next).

    build-bench/bench/orvanel_bench --benchmark_filter='/T:1048576/.*/M:1/' \\
        --benchmark_out=bench.json --benchmark_out_format=json
    /usr/bin/python3 bench/plot.py bench.json bench/performance.png
"""
import argparse
import collections
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)


def rows(path, driver_names, steps, classes):
    """{driver: {kind: {K: run}}} for the runs of the given T and M."""
    out = collections.defaultdict(lambda: collections.defaultdict(dict))
    for run in json.load(open(path))["benchmarks"]:
        if run.get("run_type") != "iteration" or "ns/step" not in run:
            continue
        kind, driver, *fields = run["run_name"].split("/")
        shape = dict(field.split(":") for field in fields if ":" in field)
        if driver in driver_names and int(shape["T"]) == steps and int(shape["M"]) == classes:
            out[driver][kind][int(shape["K"])] = run
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json", help="the benchmark's --benchmark_out file")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--drivers", nargs="+", default=["Forward", "Backward"])
    parser.add_argument("--steps", type=int, default=1 << 20, help="T of the runs drawn")
    parser.add_argument("--classes", type=int, default=1, help="M of the runs drawn")
    args = parser.parse_args()

    data = rows(args.json, args.drivers, args.steps, args.classes)
    figure, axes = plt.subplots(1, len(args.drivers), figsize=(5 * len(args.drivers), 4), squeeze=False)
    for axis, driver in zip(axes[0], args.drivers):
        runs = data[driver]
        fast = runs["fast"]
        states = sorted(fast)
        for kind, style in (("literal", "o-"), ("plain", "^-"), ("fast", "s-")):
            ks = sorted(runs[kind])
            if not ks:
                continue
            axis.plot(ks, [runs[kind][k]["ns/step"] for k in ks], style, label=kind)
        axis.plot(states, [fast[k]["limit_ns/step"] for k in states], "--", label="K² operations at the core's rate")
        axis.plot(states, [fast[k]["latency_ns"] for k in states], ":", label="chain from one step to the next")
        axis.set(xscale="log", yscale="log", xlabel="K (states)", ylabel="ns per step",
                 title=f"{driver}, T = {args.steps}, M = {args.classes}")
        axis.set_xticks(states, [str(k) for k in states])
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(args.png, dpi=100)


if __name__ == "__main__":
    main()
