#!/usr/bin/env bash
# Peak memory of a whole decode: our iotool against opj_decompress (JPEG 2000) and JxrDecApp
# (HD Photo) on the same files, run in pairs (ours, then theirs, three times) so both see the same
# machine load; prints the smallest peak of each side and their ratio (ours / theirs; at or below
# 1 means we need no more). Our peak is the larger of iotool's and its HD Photo helper's (wait4
# reports the maximum over the process and the children it waited for).
# Usage: bench/peak_memory_vs_peers.sh [build dir] [width] [height]   (default: build 4000 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
W=${2:-4000}
H=${3:-3000}
[ -x "$B/bench/iotool" ] || { echo "no $B/bench/iotool: build the release tree first" >&2; exit 1; }
for t in opj_compress opj_decompress JxrEncApp JxrDecApp convert /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "$t missing (scripts/install-deps)" >&2; exit 1; }
done
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# A photograph-like picture: gradients with noise, not flat colour.
convert -size "${W}x${H}" gradient:navy-orange -attenuate 0.4 +noise Gaussian -depth 8 "$OUT/src.ppm"
convert "$OUT/src.ppm" "$OUT/src.bmp"
opj_compress -i "$OUT/src.ppm" -o "$OUT/a.jp2" -r 20 >/dev/null
JxrEncApp -i "$OUT/src.bmp" -o "$OUT/a.jxr" -q 0.9 >/dev/null

peak_kb() { /usr/bin/time -f %M -o "$OUT/peak" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; cat "$OUT/peak"; }
pair() {  # name, file, peer command...
  local name=$1 file=$2
  shift 2
  local ours=999999999 theirs=999999999 o t
  for _ in 1 2 3; do
    o=$(peak_kb "$B/bench/iotool" decode "$file" "$OUT/ours.pam")
    t=$(peak_kb "$@")
    ((o < ours)) && ours=$o
    ((t < theirs)) && theirs=$t
  done
  awk -v n="$name" -v o="$ours" -v t="$theirs" -v p="$1" \
    'BEGIN { printf "%-22s ours %8.1f MB   %-15s %8.1f MB   ratio %.2f\n", n, o / 1024, p, t / 1024, o / t }'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; ${W}x${H}"
pair "JPEG 2000 decode" "$OUT/a.jp2" opj_decompress -i "$OUT/a.jp2" -o "$OUT/theirs.ppm"
pair "HD Photo decode" "$OUT/a.jxr" JxrDecApp -i "$OUT/a.jxr" -o "$OUT/theirs.bmp"
