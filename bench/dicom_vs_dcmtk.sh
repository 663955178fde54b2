#!/usr/bin/env bash
# Decodes every frame of a large multi-frame file (512 x 512 x 200 frames, 16-bit native, made
# here) with our reader and with dcmj2pnm in one run, and prints the ratio (ours / theirs; below
# 1 means we are faster). Both apply a VOI window to every frame; dcmj2pnm also writes each frame
# as an 8-bit PGM file, so its time is an upper bound of its decoding (its -o run, which decodes without
# writing, is printed too).
# Usage: bench/dicom_vs_dcmtk.sh [path/to/bench_dicom]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_dicom}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
command -v dcmj2pnm >/dev/null || { echo "dcmj2pnm missing (scripts/install-deps installs dcmtk)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

bench/dicom_multiframe.py "$W/multi.dcm" 200 noise

ours_ms=$(BRIMOVA_BENCH_DICOM="$W/multi.dcm" "$BENCH" --benchmark_filter='^BM_DicomAllFrames$' \
  --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '$1=="\"BM_DicomAllFrames\"" {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}')
. bench/timing.sh
mkdir -p "$W/out"
theirs_ms=$(best_ms dcmj2pnm +Fa +Wi 1 +op "$W/multi.dcm" "$W/out/f")
theirs_noout_ms=$(best_ms dcmj2pnm +Fa +Wi 1 -o "$W/multi.dcm")
awk -v o="$ours_ms" -v t="$theirs_ms" -v n="$theirs_noout_ms" 'BEGIN {
  printf "512x512x200 16-bit native, all frames: ours %8.1f ms   dcmj2pnm %6d ms (without output %d ms)   ratio %.2f (%.2f)\n",
    o, t, n, (t > 0 ? o / t : 0), (n > 0 ? o / n : 0) }'
