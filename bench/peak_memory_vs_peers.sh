#!/usr/bin/env bash
# Peak memory of a whole decode: our iotool against opj_decompress (JPEG 2000, one tile and
# tiled) and JxrDecApp (HD Photo) on the same files, each writing the same kind of output (raw
# pixels: PAM / PPM / BMP), run in pairs (ours, then theirs, three times) so both see the same
# machine load; prints the smallest peak of each side and their ratio (ours / theirs; at or below
# 1 means we need no more).
#
# How a process tree is counted: our HD Photo decode runs its codec in a helper process, while
# the peer is one process. Each process's own peak (its high-water resident size, VmHWM) is
# sampled every millisecond while it runs, and a tree's figure is the SUM of its processes'
# peaks (never less than wait4's figure, the largest single process). That counts pages the
# helper shares with its parent (inherited by fork) twice and adds peaks that need not coincide,
# so it can only overstate our use; the "max" column is the largest single process, the least a
# fair count could be (wait4's ru_maxrss), measured the same way for the peer.
# Usage: bench/peak_memory_vs_peers.sh [build dir] [width] [height]   (default: build 4000 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
W=${2:-4000}
H=${3:-3000}
[ -x "$B/bench/iotool" ] || { echo "no $B/bench/iotool: build the release tree first" >&2; exit 1; }
for t in opj_compress opj_decompress JxrEncApp JxrDecApp convert python3; do
  command -v "$t" >/dev/null || { echo "$t missing (scripts/install-deps)" >&2; exit 1; }
done
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# A photograph-like picture: gradients with noise, not flat colour.
convert -size "${W}x${H}" gradient:navy-orange -attenuate 0.4 +noise Gaussian -depth 8 "$OUT/src.ppm"
convert "$OUT/src.ppm" "$OUT/src.bmp"
opj_compress -i "$OUT/src.ppm" -o "$OUT/a.jp2" -r 20 >/dev/null
opj_compress -i "$OUT/src.ppm" -o "$OUT/tiled.j2k" -r 20 -t 1024,1024 >/dev/null
JxrEncApp -i "$OUT/src.bmp" -o "$OUT/a.jxr" -q 0.9 >/dev/null
rm -f "$OUT/src.ppm" "$OUT/src.bmp"

# Prints "SUM MAX" in KiB for a command's process tree (see above).
cat >"$OUT/peak.py" <<'PY'
import os, subprocess, sys, time
def hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
def children(pid):
    out = []
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = {}
while True:
    done, status, ru = os.wait4(p.pid, os.WNOHANG)
    if done:
        break
    todo = [p.pid]
    while todo:
        q = todo.pop()
        peak[q] = max(peak.get(q, 0), hwm(q))
        todo += children(q)
    time.sleep(0.001)
if status != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
print(max(sum(peak.values()), ru.ru_maxrss), ru.ru_maxrss)
PY
peak_kb() { python3 "$OUT/peak.py" "$@"; }
pair() {  # name, file, peer command...
  local name=$1 file=$2
  shift 2
  local ours=999999999 oursMax=999999999 theirs=999999999 theirsMax=999999999 o om t tm
  for _ in 1 2 3; do
    read -r o om < <(peak_kb "$B/bench/iotool" decode "$file" "$OUT/ours.pam")
    read -r t tm < <(peak_kb "$@")
    ((o < ours)) && ours=$o
    ((om < oursMax)) && oursMax=$om
    ((t < theirs)) && theirs=$t
    ((tm < theirsMax)) && theirsMax=$tm
  done
  awk -v n="$name" -v o="$ours" -v m="$oursMax" -v t="$theirs" -v tm="$theirsMax" -v p="$1" \
    'BEGIN { printf "%-18s ours %6.1f MB (max %6.1f)   %-15s %6.1f MB (max %6.1f)   ratio %.3f (max %.3f)\n", n, o / 1024, m / 1024, p, t / 1024, tm / 1024, o / t, m / tm }'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; ${W}x${H}"
pair "JPEG 2000 decode" "$OUT/a.jp2" opj_decompress -i "$OUT/a.jp2" -o "$OUT/theirs.ppm"
pair "JPEG 2000 tiled" "$OUT/tiled.j2k" opj_decompress -i "$OUT/tiled.j2k" -o "$OUT/theirs.ppm"
pair "HD Photo decode" "$OUT/a.jxr" JxrDecApp -i "$OUT/a.jxr" -o "$OUT/theirs.bmp"
