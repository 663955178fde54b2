#!/usr/bin/env bash
# Times our decode of a large layered PSD against ImageMagick on the same file: the merged image
# (`convert big.psd[0] ppm:/dev/null`) and every layer (`convert big.psd -delete 0 miff:/dev/null`),
# and prints the ratios (ours / theirs; below 1 means we are faster). The document: an
# 8000 x 6000 RGB picture with 6 layers, made by ImageMagick.
# Usage: bench/psd_vs_imagemagick.sh [path/to/bench_psd]   (default: build/bench/bench_psd)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_psd}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

convert -size 8000x6000 gradient:red-blue -attenuate 0.05 +noise Uniform -depth 8 "$W/base.ppm"
LAYERS=()
for i in 1 2 3 4 5; do
  LAYERS+=( \( -size 3000x2000 "gradient:#10$((i * 15))40-#f0e0$((i * 10))" -repage "+$((i * 700))+$((i * 500))" \) )
done
convert "$W/base.ppm" "$W/base.ppm" "${LAYERS[@]}" -depth 8 "$W/big.psd"

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_PSD="$W/big.psd" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" -v p="$4" \
    'BEGIN { printf "%-20s ours %8.1f ms   %-8s %6d ms   ratio %.2f\n", n, o, p, t, (t > 0 ? o / t : 0) }'
}
report BM_PsdDecodeMerged "$(ms_of BM_PsdDecodeMerged)" \
  "$(best_ms convert "$W/big.psd[0]" ppm:/dev/null)" convert
report BM_PsdDecodeLayers "$(ms_of BM_PsdDecodeLayers)" \
  "$(best_ms convert "$W/big.psd" -delete 0 miff:/dev/null)" convert
