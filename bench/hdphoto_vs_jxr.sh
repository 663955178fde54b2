#!/usr/bin/env bash
# Times a whole HD Photo decode by our iotool against JxrDecApp on the same 6000 x 4000 file
# (quality 0.9, written by bench_hdphoto), and a whole encode by iotool against JxrEncApp -q 0.9
# from the same TIFF, and prints the ratios (ours / theirs; below 1 means we are faster). Output
# goes to memory-backed storage.
# Usage: bench/hdphoto_vs_jxr.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
for t in "$B/bench/bench_hdphoto" "$B/bench/iotool"; do
  [ -x "$t" ] || { echo "no $t: build the release tree first" >&2; exit 1; }
done
command -v JxrDecApp >/dev/null || { echo "JxrDecApp missing (package libjxr-tools)" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$(mktemp -d)
F="$OUT/hdp_bench.jxr"
trap 'rm -f "$F" "$OUT"/hdp_bench_*' EXIT
BRIMOVA_BENCH_HDP_SAVE="$F" "$B/bench/bench_hdphoto" --benchmark_filter=NONE >/dev/null 2>&1 || true
[ -s "$F" ] || { echo "bench_hdphoto did not write the file" >&2; exit 1; }
JxrDecApp -i "$F" -o "$OUT/hdp_bench_src.tif" >/dev/null 2>&1

# Each command must work before it is timed.
"$B/bench/iotool" convert "$F" "$OUT/hdp_bench_ours.tif" || { echo "iotool cannot decode $F" >&2; exit 1; }
"$B/bench/iotool" convert "$OUT/hdp_bench_src.tif" "$OUT/hdp_bench_ours.jxr" || { echo "iotool cannot encode" >&2; exit 1; }

. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" -v p="$4" \
    'BEGIN { printf "%-16s ours %6d ms   %-10s %6d ms   ratio %.2f\n", n, o, p, t, (t > 0 ? o / t : 0) }'
}
report "decode" "$(best_ms "$B/bench/iotool" convert "$F" "$OUT/hdp_bench_ours.tif")" \
  "$(best_ms JxrDecApp -i "$F" -o "$OUT/hdp_bench_theirs.tif")" JxrDecApp
report "encode q0.9" "$(best_ms "$B/bench/iotool" convert "$OUT/hdp_bench_src.tif" "$OUT/hdp_bench_ours.jxr")" \
  "$(best_ms JxrEncApp -i "$OUT/hdp_bench_src.tif" -o "$OUT/hdp_bench_theirs.jxr" -q 0.9)" JxrEncApp
