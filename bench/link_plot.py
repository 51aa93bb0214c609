#!/usr/bin/python3
"""Draws the capacity-steps runs of `scripts/bench link` into one PNG.

    bench/link_plot.py DIR [OUT.png]

DIR holds one PHONE-CONTROLLER.csv per run (t_s, capacity_kbps, target_kbps,
sent_kbps, received_kbps, decoded_fps), as the benchmark writes them; one
panel per run: capacity, target, sent and received rate (Mbit/s, left) and
decoded pictures per second (right). OUT defaults to DIR/link.png.
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PHONES = ["aiortc", "chromium"]
CONTROLLERS = ["adaptive", "classic"]


def read(path):
    cols = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            for k, v in row.items():
                cols.setdefault(k, []).append(float(v))
    return cols


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    where = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(where, "link.png")
    runs = [(p, c) for p in PHONES for c in CONTROLLERS
            if os.path.exists(os.path.join(where, f"{p}-{c}.csv"))]
    if not runs:
        sys.exit(f"no PHONE-CONTROLLER.csv in {where}")
    fig, axes = plt.subplots(len(runs), 1, figsize=(11, 3.2 * len(runs)), sharex=True,
                             squeeze=False)
    for ax, (phone, controller) in zip(axes[:, 0], runs):
        d = read(os.path.join(where, f"{phone}-{controller}.csv"))
        t = d["t_s"]
        mbit = lambda key: [v / 1000 if v >= 0 else float("nan") for v in d[key]]  # noqa: E731
        ax.step(t, mbit("capacity_kbps"), where="post", color="black", lw=2, label="capacity")
        ax.step(t, mbit("target_kbps"), where="post", color="tab:blue", label="target")
        ax.plot(t, mbit("sent_kbps"), color="tab:orange", lw=1, label="sent")
        ax.plot(t, mbit("received_kbps"), color="tab:green", lw=1, label="received")
        ax.set_ylabel("Mbit/s")
        ax.set_ylim(0, 3.5)
        ax.set_title(f"{phone} phone, {controller} controller", fontsize=10)
        ax.grid(alpha=0.3)
        fps = ax.twinx()
        fps.plot(t, d["decoded_fps"], color="tab:red", lw=1, alpha=0.6, label="decoded fps")
        fps.set_ylabel("decoded fps")
        fps.set_ylim(0, 35)
        lines = ax.get_legend_handles_labels()
        more = fps.get_legend_handles_labels()
        ax.legend(lines[0] + more[0], lines[1] + more[1], loc="upper right", fontsize=7, ncol=5)
    axes[-1, 0].set_xlabel("s after the phone's first picture")
    fig.tight_layout()
    fig.savefig(out, dpi=90)
    print(f"plot: {out}")


if __name__ == "__main__":
    main()
