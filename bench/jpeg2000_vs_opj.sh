#!/usr/bin/env bash
# Times our JPEG 2000 decode of a 6000 x 4000 lossy code stream (rate 0.07 = ratio 14.3)
# against opj_decompress on the same file, in one run, and prints the ratio (ours / theirs;
# below 1 means we are faster). Both use OpenJPEG, so the gap is the glue. opj_decompress
# writes raw samples to memory-backed storage, so its time is close to pure decoding.
# Usage: bench/jpeg2000_vs_opj.sh [path/to/bench_jpeg2000]   (default: build/bench/bench_jpeg2000)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_jpeg2000}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$W
trap 'rm -rf "$W" "$OUT/j2k_bench_src.ppm" "$OUT/j2k_bench_out.raw"' EXIT

convert -size 6000x4000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$OUT/j2k_bench_src.ppm"
opj_compress -i "$OUT/j2k_bench_src.ppm" -o "$W/photo.j2k" -r 14.3 >/dev/null

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_J2K="$W/photo.j2k" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
. bench/timing.sh
ours=$(ms_of BM_Jpeg2000Decode)
theirs=$(best_ms opj_decompress -i "$W/photo.j2k" -o "$OUT/j2k_bench_out.raw")
awk -v o="$ours" -v t="$theirs" \
  'BEGIN { printf "%-20s ours %8.1f ms   opj_decompress %6d ms   ratio %.2f\n", "BM_Jpeg2000Decode", o, t, (t > 0 ? o / t : 0) }'
