#!/usr/bin/env bash
# Process start-up: times `iotool decode` of a tiny JPEG (16 x 16) against `djpeg` of the same
# file, whole processes, interleaved, and prints the medians of wall-clock and CPU time (user +
# system) and the ratio (ours / theirs). With so little pixel work, nearly all of both is loading
# the program and its libraries; CPU time is the steadier figure on a busy machine. Page faults
# (minor + major, per run) count the memory pages each start touches, which is most of the cost.
# Usage: bench/startup_vs_djpeg.sh [path/to/iotool] [runs]   (default: build/bench/iotool, 41)
set -euo pipefail
cd "$(dirname "$0")/.."
TOOL=${1:-build/bench/iotool}
RUNS=${2:-41}
[ -x "$TOOL" ] || { echo "no $TOOL: build the release tree first (scripts/run builds it)" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "djpeg is not installed (libjpeg-turbo-progs)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

python3 - "$W/tiny.ppm" <<'PY'
import sys
w = h = 16
px = bytes((x * 16, y * 16, (x + y) * 8) [c] for y in range(h) for x in range(w) for c in range(3))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
cjpeg -quality 90 -outfile "$W/tiny.jpg" "$W/tiny.ppm"
"$TOOL" decode "$W/tiny.jpg" /dev/null || { echo "$TOOL cannot decode the test file" >&2; exit 1; }
# The shared libraries a start maps (libm among them means a math function that src/lazylink
# does not list has come into the tool).
echo "libraries at start: $(readelf -d "$TOOL" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

python3 - "$RUNS" "$TOOL" "$W/tiny.jpg" <<'PY'
import os, statistics, sys, time
runs, tool, jpg = int(sys.argv[1]), sys.argv[2], sys.argv[3]
cmds = {"ours": [tool, "decode", jpg, "/dev/null"], "djpeg": ["djpeg", "-outfile", "/dev/null", jpg]}
devnull = os.open(os.devnull, os.O_WRONLY)
wall = {k: [] for k in cmds}
cpu = {k: [] for k in cmds}
faults = {k: [] for k in cmds}
env = dict(os.environ)
for i in range(runs + 2):
    for name, argv in cmds.items():
        path = argv[0] if "/" in argv[0] else next(
            os.path.join(d, argv[0]) for d in env["PATH"].split(":") if os.access(os.path.join(d, argv[0]), os.X_OK))
        t0 = time.perf_counter()
        pid = os.posix_spawn(path, argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter()
        if status != 0:
            sys.exit("%s failed (status %d)" % (name, status))
        if i >= 2:  # the first runs warm the page cache
            wall[name].append((t1 - t0) * 1e3)
            cpu[name].append((ru.ru_utime + ru.ru_stime) * 1e3)
            faults[name].append(ru.ru_minflt + ru.ru_majflt)
for label, d in (("wall", wall), ("cpu", cpu)):
    o, p = statistics.median(d["ours"]), statistics.median(d["djpeg"])
    print("start-up + tiny decode, %-4s median of %d: ours %7.2f ms   djpeg %7.2f ms   ratio %.2f"
          % (label, runs, o, p, o / p if p > 0 else 0))
o, p = statistics.median(faults["ours"]), statistics.median(faults["djpeg"])
print("start-up + tiny decode, page faults median: ours %4d   djpeg %4d   ratio %.2f" % (o, p, o / p if p > 0 else 0))
PY
