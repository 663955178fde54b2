#!/usr/bin/env bash
# Times our lossless JPEG decode of a 3000 x 3000 RGB frame and of the corpus's 128 x 128
# 16-bit CT slice (img2dcm makes only 8-bit images) against dcmdjpeg on the same DICOM files, in one run, and prints the ratios (ours / theirs;
# below 1 means we are faster). dcmdjpeg also reads and writes the whole file, so its time is
# an upper bound of its decoding.
# Usage: bench/dicom_ljpeg_vs_dcmdjpeg.sh [path/to/bench_dicom_ljpeg]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_dicom_ljpeg}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

convert -size 3000x3000 gradient:red-blue -attenuate 0.15 +noise Gaussian -type truecolor BMP3:"$W/rgb.bmp"
img2dcm -i BMP "$W/rgb.bmp" "$W/rgb.dcm"
dcmcjpeg +el +sv 1 "$W/rgb.dcm" "$W/rgb_ll.dcm"
CT=../shared/testdata/corpus/pydicom/CT_small.dcm

ms_of() {
  BRIMOVA_BENCH_LJPEG="$2" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" \
    'BEGIN { printf "%-28s ours %8.1f ms   dcmdjpeg %6d ms   ratio %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
}
report "3000x3000 RGB, SV1" "$(ms_of BM_LosslessJpegDecode "$W/rgb_ll.dcm")" \
  "$(best_ms dcmdjpeg "$W/rgb_ll.dcm" "$W/out.dcm")"
if [ -f "$CT" ]; then
  dcmcjpeg +el +sv 7 "$CT" "$W/ct_ll.dcm"
  report "128x128 16-bit CT, SV7" "$(ms_of BM_LosslessJpegDecode "$W/ct_ll.dcm")" \
    "$(best_ms dcmdjpeg "$W/ct_ll.dcm" "$W/out.dcm")"
fi
