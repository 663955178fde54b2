#!/usr/bin/env bash
# Times our JPEG decode (full and 1/8) against `djpeg -dct int` and our quality-98 4:2:0 encode
# against `cjpeg -dct int -quality 98 -sample 2x2` on the same 6000 x 4000 photo, and prints the
# ratio (ours / theirs; below 1 means we are faster). djpeg writes to /dev/null, cjpeg reads a
# PPM from memory-backed storage, so their times are close to pure codec work.
# Usage: bench/jpeg_vs_djpeg.sh [path/to/bench_jpeg]   (default: build/bench/bench_jpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_jpeg}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$W

# A photo-like picture: smooth gradients with mild noise, stored at quality 95.
convert -size 6000x4000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$OUT/jpeg_bench_src.ppm"
cjpeg -dct int -quality 95 -outfile "$W/photo.jpg" "$OUT/jpeg_bench_src.ppm"
trap 'rm -rf "$W" "$OUT/jpeg_bench_src.ppm"' EXIT

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_JPEG="$W/photo.jpg" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
best_ms() {  # best of 5 runs of a command, in ms
  local best=""
  for _ in 1 2 3 4 5; do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    local t=$(( (e - s) / 1000000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

report() {
  awk -v n="$1" -v o="$2" -v t="$3" -v p="$4" \
    'BEGIN { printf "%-20s ours %8.1f ms   %-6s %6d ms   ratio %.2f\n", n, o, p, t, (t > 0 ? o / t : 0) }'
}
report BM_JpegDecode "$(ms_of BM_JpegDecode)" \
  "$(best_ms djpeg -dct int -bmp -outfile /dev/null "$W/photo.jpg")" djpeg
report BM_JpegDecodeEighth "$(ms_of BM_JpegDecodeEighth)" \
  "$(best_ms djpeg -dct int -scale 1/8 -bmp -outfile /dev/null "$W/photo.jpg")" djpeg
report BM_JpegEncode "$(ms_of BM_JpegEncode)" \
  "$(best_ms cjpeg -dct int -quality 98 -sample 2x2 -outfile /dev/null "$OUT/jpeg_bench_src.ppm")" cjpeg
