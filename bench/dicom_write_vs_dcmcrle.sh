#!/usr/bin/env bash
# Writes every frame of a multi-frame file (512 x 512 x 50 frames, 16-bit native, made here) as
# RLE with our writer and with dcmcrle in one run, and prints the ratio (ours / theirs; below 1
# means we are faster). dcmcrle also reads the input and writes its output file, so its time is
# an upper bound of its encoding; ours excludes the reading and writes into memory.
# Usage: bench/dicom_write_vs_dcmcrle.sh [path/to/bench_dicom_write]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_dicom_write}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
command -v dcmcrle >/dev/null || { echo "dcmcrle missing (scripts/install-deps installs dcmtk)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

bench/dicom_multiframe.py "$W/multi.dcm" 50 disc

ours_ms=$(BRIMOVA_BENCH_DICOM_RLE="$W/multi.dcm" "$BENCH" --benchmark_filter='^BM_DicomWriteRle$' \
  --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '$1=="\"BM_DicomWriteRle\"" {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}')
. bench/timing.sh
theirs_ms=$(best_ms dcmcrle "$W/multi.dcm" "$W/rle.dcm")
awk -v o="$ours_ms" -v t="$theirs_ms" 'BEGIN {
  printf "512x512x50 16-bit to RLE: ours %8.1f ms   dcmcrle %6d ms   ratio %.2f\n", o, t, (t > 0 ? o / t : 0) }'
