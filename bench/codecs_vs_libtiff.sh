#!/usr/bin/env bash
# Times our LZW and G4 strip decoding against libtiff's `tiffcp -c none`, and our LZW encoding
# against `tiffcp -c lzw`, on the same data, and prints the ratio (ours / libtiff; below 1 means
# we are faster). Ours is the codec alone in-process (Google Benchmark median); tiffcp's is its whole
# process (median of RUNS runs), reading and writing the files included.
# Usage: bench/codecs_vs_libtiff.sh [path/to/bench_codecs]   (default: build-rel/bench/bench_codecs)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build-rel/bench/bench_codecs}
RUNS=${RUNS:-5}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$W

# A 24 MP photo-like RGB image in LZW strips, and an A4 600 dpi page in one G4 strip carrying a
# long ImageDescription (as scanners write), which the strip loader must step over.
convert -size 6000x4000 gradient:red-blue -attenuate 0.3 +noise Gaussian -depth 8 -compress None "$W/rgb.tif"
tiffcp -c lzw -r 64 "$W/rgb.tif" "$W/lzw.tif"
# The page: a dithered photo at A4 600 dpi in 4x4 dots, busy like a halftone scan.
convert rose: -resize '1240x1754!' -dither FloydSteinberg -monochrome -sample '400%' -depth 1 -compress None \
  "$W/page.tif"
tiffcp -c g4 "$W/page.tif" "$W/g4.tif"
tiffset -s 270 "$(printf 'scanned page %.0s' $(seq 300))" "$W/g4.tif"

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_LZW_TIFF="$W/lzw.tif" BRIMOVA_BENCH_G4_TIFF="$W/g4.tif" \
    "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=0.5 --benchmark_repetitions="$RUNS" \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1_median\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
tiffcp_ms() {  # median of RUNS runs of tiffcp -c <compression> -r 64, in ms
  local ts=()
  for _ in $(seq "$RUNS"); do
    local s e
    s=$(date +%s%N)
    tiffcp -c "$1" -r 64 "$2" "$OUT/codecs_bench_plain.tif"
    e=$(date +%s%N)
    ts+=($(( (e - s) / 1000000 )))
  done
  rm -f "$OUT/codecs_bench_plain.tif"
  printf '%s\n' "${ts[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); medians of $RUNS runs"
for triple in "BM_LzwDecode none lzw.tif" "BM_LzwEncode lzw:1 rgb.tif" "BM_G4Decode none g4.tif"; do
  set -- $triple
  ours=$(ms_of "$1")
  theirs=$(tiffcp_ms "$2" "$W/$3")
  awk -v n="$1" -v o="$ours" -v t="$theirs" \
    'BEGIN { printf "%-14s ours %8.1f ms   tiffcp %6d ms   ratio %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
