#!/usr/bin/env bash
# Writes bench/iotool/startup.order, the functions that every start of iotool runs, which the link
# places side by side (lld --symbol-ordering-file): a start then touches a few pages of code
# instead of one or two in each of dozens of object files, and each first touch of a page is a
# page fault. The list is what `iotool decode` runs for every one of several formats (sampled with
# perf over many runs; the common part only, so no decoder is favoured). Names missing from a
# later build are skipped by the link; run this again after large changes to the start-up path.
# Usage: bench/startup_order.sh [path/to/iotool] [runs per format]   (needs perf; root or a low
# kernel.perf_event_paranoid)
set -euo pipefail
cd "$(dirname "$0")/.."
TOOL=$(realpath "${1:-build-rel/bench/iotool}")
RUNS=${2:-150}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

python3 - "$W/tiny.ppm" <<'PY'
import sys
w = h = 16
px = bytes((x * 16, y * 16, (x + y) * 8) [c] for y in range(h) for x in range(w) for c in range(3))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
for ext in bmp png tif jpg; do "$TOOL" convert "$W/tiny.ppm" "$W/tiny.$ext"; done

nm -n --defined-only "$TOOL" | awk '$2 ~ /^[tTwW]$/ {print $1, $3}' >"$W/syms"
for f in "$W"/tiny.*; do
  perf record -q -F 25000 -o "$W/perf.data" -- sh -c \
    "for i in \$(seq $RUNS); do '$TOOL' decode '$f' /dev/null; done" 2>/dev/null
  perf script -i "$W/perf.data" -F ip,dso 2>/dev/null | grep -F "($TOOL)" | awk '{print $1}' | sort -u >"$f.ips"
done

python3 - "$W" "$TOOL" >bench/iotool/startup.order <<'PY'
import bisect, glob, sys
w, tool = sys.argv[1], sys.argv[2]
syms = sorted((int(a, 16), n) for a, n in (l.split() for l in open(w + "/syms")))
addrs = [a for a, _ in syms]
sets = []
for f in sorted(glob.glob(w + "/tiny.*.ips")):
    s = set()
    for l in open(f):
        i = bisect.bisect_right(addrs, int(l, 16)) - 1
        if i >= 0:
            s.add(syms[i][1])
    sets.append(s)
common = set.intersection(*sets)
print("# Functions every start of iotool runs, placed together by the link (bench/startup_order.sh).")
print("\n".join(sorted(n for n in common if n != "pthread_atfork")))
PY
echo "bench/iotool/startup.order: $(grep -vc '^#' bench/iotool/startup.order) functions"
