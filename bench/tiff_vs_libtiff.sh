#!/usr/bin/env bash
# Times our TIFF decode and encode of a 6000 x 4000 (24 MP) RGB page and our decode of an A0 G4
# fax page against libtiff's `tiffcp` doing the same work on the very same files, and prints the
# ratios (ours / theirs; below 1 means we are faster):
#   decode: tiffcp -c none <coded page>           vs  iotool time 1 <coded page>   (load only)
#   encode: tiffcp -c lzw:2|zip:2 <plain page>     vs  iotool tiff lzw|zip <plain page> <out>
# Both are whole processes (medians of RUNS runs, start-up included). The in-process column is
# our Google Benchmark median of the same work (no start-up, bitmap allocated per decode), set
# against the same tiffcp process. The coded pages for the decodes are the ones libtiff writes
# (tiffcp -c lzw:2, zip:2, g4 from our plain pages), the usual strips of a real file.
# Usage: bench/tiff_vs_libtiff.sh [build dir]   (default: build-rel; needs BRIMOVA_BENCH=ON)
#        RUNS=9 bench/tiff_vs_libtiff.sh ...
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build-rel}
BENCH=$B/bench/bench_tiff_codecs
IOTOOL=$B/bench/iotool
RUNS=${RUNS:-5}
for x in "$BENCH" "$IOTOOL"; do
  [ -x "$x" ] || { echo "no $x: build the release tree with -DBRIMOVA_BENCH=ON first" >&2; exit 1; }
done
command -v tiffcp >/dev/null || { echo "tiffcp (libtiff-tools) is missing" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] && [ -w "$OUT" ] || OUT=$(mktemp -d)
W=$(mktemp -d "$OUT/tiffbench.XXXXXX")   # our pages, as our writer makes them
L=$W/libtiff                              # the same pages coded by libtiff
mkdir -p "$L"
trap 'rm -rf "$W"' EXIT

BRIMOVA_BENCH_TIFF_OUT="$W" "$BENCH" --benchmark_filter='^BM_TiffDecode' --benchmark_min_time=0.01 >/dev/null 2>&1
for name in none lzw zip packbits g4; do
  [ -f "$W/tiff_$name.tif" ] || { echo "benchmark did not write tiff_$name.tif" >&2; exit 1; }
done
cp "$W/tiff_none.tif" "$L/tiff_none.tif"
tiffcp -c lzw:2 "$W/tiff_none.tif" "$L/tiff_lzw.tif"
tiffcp -c zip:2 "$W/tiff_none.tif" "$L/tiff_zip.tif"
tiffcp -c g4 "$W/tiff_g4.tif" "$L/tiff_g4.tif"

inproc_ms() {  # median real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_TIFF_IN="$L" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=0.5 \
    --benchmark_repetitions="$RUNS" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1_median\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
median_ms() {  # median wall time of RUNS runs of a command, in ms
  local ts=()
  for _ in $(seq "$RUNS"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    ts+=($(( (e - s) / 1000000 )))
  done
  printf '%s\n' "${ts[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
report() {  # name, tiffcp ms, ours whole ms, ours in-process ms
  awk -v n="$1" -v t="$2" -v o="$3" -v i="$4" 'BEGIN {
    printf "%-16s tiffcp %6d ms   ours %6d ms  ratio %5.2f   in-process %7.1f ms  ratio %5.2f\n",
      n, t, o, (t > 0 ? o / t : 0), i, (t > 0 && i != "" ? i / t : 0) }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs each, medians"
for pair in "none BM_TiffDecodeNone" "lzw BM_TiffDecodeLzwPredictor" "zip BM_TiffDecodeDeflatePredictor" \
            "g4 BM_TiffDecodeG4"; do
  set -- $pair
  f=$L/tiff_$1.tif
  report "decode $1" "$(median_ms tiffcp -c none "$f" "$W/o.tif")" "$(median_ms "$IOTOOL" time 1 "$f")" \
    "$(inproc_ms "$2")"
done
for pair in "lzw lzw:2 BM_TiffEncodeLzwPredictor" "zip zip:2 BM_TiffEncodeDeflatePredictor"; do
  set -- $pair
  report "encode $1" "$(median_ms tiffcp -c "$2" "$W/tiff_none.tif" "$W/o.tif")" \
    "$(median_ms "$IOTOOL" tiff "$1" "$W/tiff_none.tif" "$W/o.tif")" "$(inproc_ms "$3")"
done
# Our own Deflate pages hold the whole image in one strip, which libtiff inflates in one piece.
report "decode zip (ours)" "$(median_ms tiffcp -c none "$W/tiff_zip.tif" "$W/o.tif")" \
  "$(median_ms "$IOTOOL" time 1 "$W/tiff_zip.tif")" ""
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
