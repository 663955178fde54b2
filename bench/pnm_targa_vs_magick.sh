#!/usr/bin/env bash
# Times our decode of a 6000 x 4000 (24-megapixel) binary PPM and Targa (plain and run-length),
# and of a 4000 x 3000 text PPM, against ImageMagick's whole process decoding the same file
# (`convert FILE null:`), and prints the ratio (ours / theirs; below 1 means we are faster).
# Usage: bench/pnm_targa_vs_magick.sh [path/to/bench_pnm]   (default: build/bench/bench_pnm)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_pnm}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

# A photo-like picture: smooth gradients with mild noise.
convert -size 6000x4000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$W/photo.ppm"
convert "$W/photo.ppm" -compress None "$W/photo.tga"
convert "$W/photo.ppm" -compress RLE "$W/photo_rle.tga"
convert "$W/photo.ppm" -resize 4000x3000! -depth 8 -compress None "$W/photo_p3.ppm"

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_PPM="$W/photo.ppm" BRIMOVA_BENCH_TGA="$W/photo.tga" BRIMOVA_BENCH_TGA_RLE="$W/photo_rle.tga" \
  BRIMOVA_BENCH_P3="$W/photo_p3.ppm" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n || $1==substr(n,2,length(n)-2) {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
BEST_RUNS=5
. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" \
    'BEGIN { printf "%-16s ours %8.1f ms   convert %6d ms   ratio %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
}
report BM_PpmDecode "$(ms_of BM_PpmDecode)" "$(best_ms convert "$W/photo.ppm" null:)"
report BM_TgaDecode "$(ms_of BM_TgaDecode)" "$(best_ms convert "$W/photo.tga" null:)"
report BM_TgaDecodeRle "$(ms_of BM_TgaDecodeRle)" "$(best_ms convert "$W/photo_rle.tga" null:)"
report BM_P3Decode "$(ms_of BM_P3Decode)" "$(best_ms convert "$W/photo_p3.ppm" null:)"
