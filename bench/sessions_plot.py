#!/usr/bin/python3
"""Draws resident memory and heap in use over phone sessions in a row.

Usage: sessions_plot.py SESSIONS.csv OUT.png [LABEL=OTHER.csv ...]
The CSV is what SessionMemory.DISABLED_ResidentMemoryOverManySessions
writes (session,rss_kib,anon_kib,heap_kib,threads,fds); further CSVs are
drawn beside it under their labels.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return ([int(r["session"]) for r in rows],
            [int(r["rss_kib"]) / 1024 for r in rows],
            [int(r["heap_kib"]) / 1024 for r in rows])


def main():
    series = [("", sys.argv[1])]
    for extra in sys.argv[3:]:
        label, path = extra.split("=", 1)
        series.append((label, path))
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for label, path in series:
        n, rss, heap = read(path)
        prefix = label + ": " if label else ""
        ax.plot(n, rss, label=prefix + "resident (VmRSS)")
        ax.plot(n, heap, linestyle="--", label=prefix + "heap in use (mallinfo2)")
    ax.set_xlabel("phone session")
    ax.set_ylabel("MB (MiB)")
    ax.set_title("Native push: memory over phone sessions in a row")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


if __name__ == "__main__":
    main()
