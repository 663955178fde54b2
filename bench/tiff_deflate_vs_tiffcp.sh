#!/usr/bin/env bash
# TIFF Deflate encode of a 24-megapixel photo page (a corpus photo enlarged, with grain), whole
# processes: `iotool tiff zip` (predictor, default level) against libtiff's `tiffcp -c zip:2`
# (predictor 2, default level) of the same uncompressed page, alternating runs; medians and the
# ratios ours / theirs, and the sizes of both files; then both held to one CPU (taskset), where our
# writer compresses on the caller's thread alone. Goal: ratio <= 1.1.
# Usage: bench/tiff_deflate_vs_tiffcp.sh [path/to/iotool] [runs]   (default: build/bench/iotool, 7)
set -euo pipefail
cd "$(dirname "$0")/.."
TOOL=${1:-build/bench/iotool}
RUNS=${2:-7}
[ -x "$TOOL" ] || { echo "no $TOOL: build the release tree first" >&2; exit 1; }
for t in tiffcp convert taskset; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/install-deps)" >&2; exit 1; }
done
PHOTO=${BRIMOVA_TESTDATA_DIR:-../shared/testdata}/corpus/exif-samples/Reconyx_HC500_Hyperfire.jpg
[ -f "$PHOTO" ] || { echo "no $PHOTO (set BRIMOVA_TESTDATA_DIR)" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] && [ -w "$OUT" ] || OUT=${TMPDIR:-/tmp}
W=$(mktemp -d "$OUT/deflatebench.XXXXXX")
trap 'rm -rf "$W"' EXIT
convert "$PHOTO" -resize '6000x4000!' -attenuate 0.15 +noise Gaussian -depth 8 -type TrueColor \
  -compress none "$W/page.tif"
echo "photo page 6000 x 4000 RGB; goal: ratio <= 1.1"
python3 bench/paired.py "deflate encode" "$RUNS" \
  -- "$TOOL" tiff zip "$W/page.tif" "$W/ours.tif" -- tiffcp -c zip:2 "$W/page.tif" "$W/theirs.tif"
CPU=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
python3 bench/paired.py "deflate encode, 1 CPU" "$RUNS" \
  -- taskset -c "$CPU" "$TOOL" tiff zip "$W/page.tif" "$W/ours.tif" \
  -- taskset -c "$CPU" tiffcp -c zip:2 "$W/page.tif" "$W/theirs.tif"
echo "sizes: ours $(stat -c %s "$W/ours.tif") bytes, tiffcp $(stat -c %s "$W/theirs.tif") bytes"
