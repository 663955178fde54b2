#!/usr/bin/env bash
# GIF decode of a 24-megapixel picture, whole processes: `iotool decode` against netpbm's
# `giftopnm`, both writing the pixels to /dev/null, alternating runs; medians of wall time, CPU
# time and peak memory, the ratios ours / theirs, and each peak over the 24-bit bitmap's bytes.
# Goals: wall and CPU ratio <= 1.0, our peak <= 1.2 x the bitmap.
# Usage: bench/gif_vs_giftopnm.sh [path/to/iotool] [runs]   (default: build/bench/iotool, 7)
set -euo pipefail
cd "$(dirname "$0")/.."
TOOL=${1:-build/bench/iotool}
RUNS=${2:-7}
[ -x "$TOOL" ] || { echo "no $TOOL: build the release tree first" >&2; exit 1; }
for t in giftopnm convert; do
  command -v $t >/dev/null || { echo "$t is not installed (scripts/install-deps)" >&2; exit 1; }
done
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
# A photo-like picture in 256 colours.
convert -size 6000x4000 gradient:red-blue -attenuate 0.3 +noise Gaussian -colors 256 "$W/big.gif"
echo "GIF 6000 x 4000, $(stat -c %s "$W/big.gif") bytes; goals: ratios <= 1.0, our peak <= 1.2 x bitmap"
PAIRED_BITMAP_BYTES=$((6000 * 4000 * 3)) python3 bench/paired.py "gif decode" "$RUNS" \
  -- "$TOOL" decode "$W/big.gif" /dev/null -- giftopnm "$W/big.gif"
