#!/usr/bin/env bash
# Times our decode and encode of an 8000 x 6000 RGB page (uncompressed, LZW + predictor,
# Deflate + predictor, PackBits) and our decode of an A0 G4 fax page against libtiff's `tiffcp` doing the same work on the very same
# files, and prints the ratio (ours / theirs; below 1 means we are faster).
#   decode: tiffcp -c none <coded page> (libtiff decompresses every strip, writes plain strips)
#   encode: tiffcp -c <coding> <plain page> (libtiff reads plain strips and compresses them)
# Both sides pay for a plain read or write as well, so the comparison is of the codec work.
# Usage: bench/tiff_vs_libtiff.sh [path/to/bench_tiff_codecs]   (default: build/bench/bench_tiff_codecs)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_tiff_codecs}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
command -v tiffcp >/dev/null || { echo "tiffcp (libtiff-tools) is missing" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] && [ -w "$OUT" ] || OUT=$(mktemp -d)
W=$(mktemp -d "$OUT/tiffbench.XXXXXX")
trap 'rm -rf "$W"' EXIT

# Our writer makes the pages; the benchmark saves them for tiffcp.
BRIMOVA_BENCH_TIFF_OUT="$W" "$BENCH" --benchmark_filter='^BM_TiffDecode' --benchmark_min_time=0.01 >/dev/null 2>&1

ms_of() {  # the real time per iteration in ms of one benchmark
  "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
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
  awk -v n="$1" -v o="$2" -v t="$3" \
    'BEGIN { printf "%-32s ours %8.1f ms   tiffcp %6d ms   ratio %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
}

for name in none lzw zip packbits g4; do
  [ -f "$W/tiff_$name.tif" ] || { echo "benchmark did not write tiff_$name.tif" >&2; exit 1; }
done
report BM_TiffDecodeNone "$(ms_of BM_TiffDecodeNone)" "$(best_ms tiffcp -c none "$W/tiff_none.tif" "$W/o.tif")"
report BM_TiffDecodeLzwPredictor "$(ms_of BM_TiffDecodeLzwPredictor)" \
  "$(best_ms tiffcp -c none "$W/tiff_lzw.tif" "$W/o.tif")"
report BM_TiffDecodeDeflatePredictor "$(ms_of BM_TiffDecodeDeflatePredictor)" \
  "$(best_ms tiffcp -c none "$W/tiff_zip.tif" "$W/o.tif")"
report BM_TiffDecodePackBits "$(ms_of BM_TiffDecodePackBits)" \
  "$(best_ms tiffcp -c none "$W/tiff_packbits.tif" "$W/o.tif")"
report BM_TiffDecodeG4 "$(ms_of BM_TiffDecodeG4)" "$(best_ms tiffcp -c none "$W/tiff_g4.tif" "$W/o.tif")"
report BM_TiffEncodeNone "$(ms_of BM_TiffEncodeNone)" "$(best_ms tiffcp -c none "$W/tiff_none.tif" "$W/o.tif")"
report BM_TiffEncodeLzwPredictor "$(ms_of BM_TiffEncodeLzwPredictor)" \
  "$(best_ms tiffcp -c lzw:2 "$W/tiff_none.tif" "$W/o.tif")"
report BM_TiffEncodeDeflatePredictor "$(ms_of BM_TiffEncodeDeflatePredictor)" \
  "$(best_ms tiffcp -c zip:2 -r 6000 "$W/tiff_none.tif" "$W/o.tif")"
report BM_TiffEncodePackBits "$(ms_of BM_TiffEncodePackBits)" \
  "$(best_ms tiffcp -c packbits "$W/tiff_none.tif" "$W/o.tif")"
