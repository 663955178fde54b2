#!/usr/bin/env bash
# Times our PNG decode (24-megapixel RGB and RGBA) against netpbm's pngtopam, our PNG encode at
# default settings against pnmtopng (both peers use the same libpng and zlib, so the ratio shows
# our row handling), and our BMP decode against ImageMagick, on the same files in one run, and
# prints the ratio (ours / theirs; below 1 means we are faster).
# Usage: bench/png_vs_peer.sh [path/to/bench_png]   (default: build/bench/bench_png)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_png}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$(mktemp -d)
W=$(mktemp -d "$OUT/png_bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
IM=$(command -v convert-im6.q16 || command -v convert)

# Smooth gradients with mild noise, as photos compress; the RGBA one with a ramp of alpha.
"$IM" -size 6000x4000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$W/src.ppm"
pnmtopng "$W/src.ppm" > "$W/rgb.png"
"$IM" "$W/src.ppm" \( -size 6000x4000 gradient:white-black \) -alpha off -compose CopyOpacity -composite \
  -depth 8 PNG32:"$W/rgba.png"
"$IM" "$W/src.ppm" -compress none BMP3:"$W/rgb.bmp"

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_PNG_RGB="$W/rgb.png" BRIMOVA_BENCH_PNG_RGBA="$W/rgba.png" BRIMOVA_BENCH_BMP="$W/rgb.bmp" \
    "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
BEST_RUNS=5
. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" -v p="$4" \
    'BEGIN { printf "%-18s ours %8.1f ms   %-12s %6d ms   ratio %.2f\n", n, o, p, t, (t > 0 ? o / t : 0) }'
}
report BM_PngDecodeRGB "$(ms_of BM_PngDecodeRGB)" "$(best_ms pngtopam "$W/rgb.png")" pngtopam
report BM_PngDecodeRGBA "$(ms_of BM_PngDecodeRGBA)" "$(best_ms pngtopam -alphapam "$W/rgba.png")" pngtopam
report BM_PngEncodeRGB "$(ms_of BM_PngEncodeRGB)" "$(best_ms pnmtopng "$W/src.ppm")" pnmtopng
report BM_BmpDecode "$(ms_of BM_BmpDecode)" "$(best_ms "$IM" "$W/rgb.bmp" null:)" ImageMagick
