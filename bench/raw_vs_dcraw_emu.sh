#!/usr/bin/env bash
# Times a whole camera raw decode by our iotool against LibRaw's dcraw_emu on the same
# 12-megapixel CFA file (written by bench_raw) at the same settings (quick interpolation, 8-bit
# output), and prints the ratio (ours / theirs; below 1 means we are faster). Both write their
# picture to memory-backed storage. Our half-size and parameters-only roads are timed too.
# Usage: bench/raw_vs_dcraw_emu.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
for t in "$B/bench/bench_raw" "$B/bench/iotool"; do
  [ -x "$t" ] || { echo "no $t: build the release tree first" >&2; exit 1; }
done
command -v dcraw_emu >/dev/null || { echo "dcraw_emu missing (package libraw-bin)" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$(mktemp -d)
F="$OUT/raw_bench.nef"
trap 'rm -f "$F" "$OUT/raw_bench_ours.pam" "$F.ppm"' EXIT
BRIMOVA_BENCH_RAW_SAVE="$F" "$B/bench/bench_raw" --benchmark_filter=NONE >/dev/null 2>&1 || true
[ -s "$F" ] || { echo "bench_raw did not write the file" >&2; exit 1; }

"$B/bench/iotool" decode "$F" "$OUT/raw_bench_ours.pam" || { echo "iotool cannot decode $F" >&2; exit 1; }

. bench/timing.sh
ours=$(best_ms "$B/bench/iotool" decode "$F" "$OUT/raw_bench_ours.pam")
theirs=$(best_ms dcraw_emu -q 0 "$F")
awk -v o="$ours" -v t="$theirs" 'BEGIN { printf "raw full decode   ours %6d ms   dcraw_emu -q 0 %6d ms   ratio %.2f\n", o, t, (t > 0 ? o / t : 0) }'
"$B/bench/bench_raw" --benchmark_filter='BM_Raw(DecodeHalf|ParamsOnly|DecodeFull)' --benchmark_min_time=0.5 2>/dev/null |
  grep '^BM_'
