#!/usr/bin/env python3
"""Draws the fleet benchmark's connections per second at the broker.

    plot_fleet.py CSV PNG AGENTS DOWN_SECONDS
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    src, dst, agents, down = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    t, n = [], []
    with open(src, newline="") as f:
        for row in csv.DictReader(f):
            t.append(int(row["seconds_after_broker_up"]))
            n.append(int(row["connections"]))
    total = []
    acc = 0
    for x in n:
        acc += x
        total.append(acc)
    fig, ax = plt.subplots(figsize=(9, 4.5))
    ax.bar(t, n, width=0.9, color="#3b78c2", label="connections per second")
    ax.axvspan(-down, 0, color="#dddddd", label="broker down")
    ax.set_xlabel("seconds after the broker came up")
    ax.set_ylabel("agent connections per second")
    ax2 = ax.twinx()
    ax2.plot(t, total, color="#c23b3b", label="agents connected again")
    ax2.set_ylabel("agents connected again")
    ax.set_title(f"{agents} agents on one broker, broker restarted")
    lines = ax.get_legend_handles_labels()
    lines2 = ax2.get_legend_handles_labels()
    ax.legend(lines[0] + lines2[0], lines[1] + lines2[1], loc="upper right")
    fig.tight_layout()
    fig.savefig(dst, dpi=100)


if __name__ == "__main__":
    main()
