#!/usr/bin/env python3
"""Draws a benchmark's distribution with its goal lines into a PNG.

  plot.py latency DUMP PNG   bench_vehicle latency --dump: publish -> the
                             command's last output, beside the bare broker
                             round trip to a subscriber process (floor)
  plot.py stop DUMP PNG      bench_vehicle stop --dump: command output ->
                             park, goal 400..510 ms
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def columns(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts:
                rows.append([int(p) for p in parts])
    return rows


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))] if v else 0


def latency(dump, png):
    rows = columns(dump)
    agent = [r[2] / 1e6 for r in rows if len(r) > 3 and r[2] >= 0]
    floor = [r[3] / 1e6 for r in rows if len(r) > 3 and r[3] >= 0]
    fig, ax = plt.subplots(figsize=(9, 5))
    top = max(percentile(agent, 99.9), percentile(floor, 99.9), 5.5)
    bins = [i * top / 120 for i in range(121)]
    ax.hist(floor, bins=bins, alpha=0.6, label="floor: broker round trip (process)")
    ax.hist(agent, bins=bins, alpha=0.6, label="agent: publish -> last output")
    ax.set_yscale("log")
    p99f = percentile(floor, 99)
    ax.axvline(p99f + 0.2, color="tab:green", linestyle="--",
               label="goal: p99 at most floor p99 + 0.2 ms (%.2f ms)" % (p99f + 0.2))
    ax.axvline(5.0, color="tab:red", linestyle="--", label="goal: max < 5 ms")
    ax.axvline(percentile(agent, 99), color="tab:orange", linestyle=":",
               label="agent p99 %.2f ms" % percentile(agent, 99))
    ax.set_xlabel("ms")
    ax.set_ylabel("commands")
    ax.set_title("Command to output, %d commands" % len(agent))
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def stop(dump, png):
    rows = columns(dump)
    park = [r[0] / 1e6 for r in rows]
    fig, ax = plt.subplots(figsize=(9, 5))
    ax.hist(park, bins=[380 + i for i in range(151)], color="tab:blue")
    ax.axvline(400, color="tab:red", linestyle="--", label="goal: not before 400 ms")
    ax.axvline(510, color="tab:red", linestyle="--", label="goal: by 510 ms")
    ax.set_xlabel("command output -> park (ms)")
    ax.set_ylabel("runs")
    ax.set_title("Safety stop, %d runs" % len(park))
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("latency", "stop"):
        sys.stderr.write(__doc__)
        return 2
    {"latency": latency, "stop": stop}[sys.argv[1]](sys.argv[2], sys.argv[3])
    print("plot: " + sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
