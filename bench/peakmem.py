#!/usr/bin/env python3
"""Runs a command and prints its wall time and the peak of the memory of all its processes together.

GNU time's %M is the largest single process: with decoding in processes of its own, a program's
decoders would go uncounted. This samples the proportional set size (Pss: a page shared by n
processes counts 1/n in each, so shared pixels are counted once) of the command and every process
below it, every 2 ms, and reports the largest sum seen. A peak shorter than the sampling interval
can be missed; for the pictures measured here peaks last tens of milliseconds at least.

Usage: peakmem.py COMMAND [ARGS...]
Prints to standard error, one line: "peakmem: SECONDS s PEAK_KIB KiB EXIT".
"""

import os
import subprocess
import sys
import time


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(c) for c in f.read().split())
    except OSError:
        pass
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss(root):
    total, stack = 0, [root]
    while stack:
        pid = stack.pop()
        total += pss_kib(pid)
        stack.extend(children(pid))
    return total


def main():
    start = time.monotonic()
    process = subprocess.Popen(sys.argv[1:])
    peak = 0
    while process.poll() is None:
        peak = max(peak, tree_pss(process.pid))
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    print(f"peakmem: {elapsed:.3f} s {peak} KiB {process.returncode}", file=sys.stderr)
    return process.returncode


if __name__ == "__main__":
    sys.exit(main())
