#!/usr/bin/env python3
"""Times two whole processes against each other, alternating runs so that both meet the same load.

Usage: paired.py LABEL RUNS -- OURS... -- THEIRS...
Prints the medians of wall time, CPU time (user + system) and peak resident memory of each, and
the ratios ours / theirs. With PAIRED_BITMAP_BYTES set, also our peak / those bytes. A command's
standard output goes to /dev/null; a command that fails stops the run.
"""
import os
import statistics
import sys
import time


def which(cmd):
    if "/" in cmd:
        return cmd
    for d in os.environ.get("PATH", "").split(":"):
        p = os.path.join(d, cmd)
        if os.access(p, os.X_OK):
            return p
    sys.exit("not found: " + cmd)


def main():
    label, runs = sys.argv[1], int(sys.argv[2])
    rest = sys.argv[3:]
    if not rest or rest[0] != "--" or "--" not in rest[1:]:
        sys.exit(__doc__)
    cut = rest.index("--", 1)
    cmds = {"ours": rest[1:cut], "theirs": rest[cut + 1:]}
    devnull = os.open(os.devnull, os.O_WRONLY)
    env = dict(os.environ)
    res = {k: {"wall": [], "cpu": [], "rss": []} for k in cmds}
    for i in range(runs + 1):  # the first round warms the page cache and is not counted
        order = list(cmds.items()) if i % 2 == 0 else list(reversed(list(cmds.items())))
        for name, argv in order:
            t0 = time.perf_counter()
            pid = os.posix_spawn(which(argv[0]), argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
            _, status, ru = os.wait4(pid, 0)
            t1 = time.perf_counter()
            if status != 0:
                sys.exit("%s: %s failed (status %d): %s" % (label, name, status, " ".join(argv)))
            if i > 0:
                res[name]["wall"].append((t1 - t0) * 1e3)
                res[name]["cpu"].append((ru.ru_utime + ru.ru_stime) * 1e3)
                res[name]["rss"].append(ru.ru_maxrss / 1024.0)
    med = {k: {m: statistics.median(v) for m, v in d.items()} for k, d in res.items()}
    load = open("/proc/loadavg").read().split()[0]
    for m, unit in (("wall", "ms"), ("cpu", "ms"), ("rss", "MB")):
        o, t = med["ours"][m], med["theirs"][m]
        print("%-22s %-4s median of %d: ours %9.1f %s   theirs %9.1f %s   ratio %.2f   (load %s)"
              % (label, m, runs, o, unit, t, unit, o / t if t > 0 else 0, load))
    bitmap = float(os.environ.get("PAIRED_BITMAP_BYTES", "0"))
    if bitmap > 0:
        print("%-22s peak memory / bitmap: ours %.2f   theirs %.2f"
              % (label, med["ours"]["rss"] * 1048576 / bitmap, med["theirs"]["rss"] * 1048576 / bitmap))


if __name__ == "__main__":
    main()
