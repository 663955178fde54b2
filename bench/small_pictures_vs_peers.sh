#!/usr/bin/env bash
# Whole processes, paired with the streaming peers on the same files (bench/paired.py: runs in
# turns, medians of wall time, CPU time and peak memory, ratios ours / theirs, the load average
# printed on every line), at the sizes where a fresh bitmap weighs most:
#   - JPEG decode of 1, 6, 24 and 96 MP photos: `iotool info --full` against `djpeg` to
#     /dev/null; at 24 MP also the PAM output to a file on tmpfs against `djpeg -pnm`;
#   - TIFF LZW decode of a 1 MP page (libtiff's own LZW strips): `iotool time 1` against
#     `tiffcp -c none` to tmpfs;
#   - G4 encode of an A4 600 dpi page: `iotool tiff g4` against `tiffcp -c g4`;
#   - PDF write of a 24 MP photo (the default, uncompressed): peak memory against the bitmap.
# With BASE=<other build dir> (a build from before a change), our 24 and 96 MP decodes and PDF write are
# paired with that build's as well, and the two PDF files are compared byte for byte (the
# creation date masked). With BUSY=N, N compressing loops keep the cores busy meanwhile, as a
# build beside it would. RUNS (default 11) is the number of paired runs.
# Usage: [BASE=build-base] [BUSY=8] bench/small_pictures_vs_peers.sh [build dir]  (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build-release}
T=$B/bench/iotool
RUNS=${RUNS:-11}
[ -x "$T" ] || { echo "no $T: build the release tree first (scripts/run builds it)" >&2; exit 1; }
for t in djpeg cjpeg tiffcp convert pnmcat python3; do
  command -v "$t" >/dev/null || { echo "$t missing (scripts/install-deps)" >&2; exit 1; }
done
OUT=/dev/shm
[ -d "$OUT" ] && [ -w "$OUT" ] || OUT=${TMPDIR:-/tmp}
W=$(mktemp -d -p "$OUT")
BUSY_PIDS=()
cleanup() {
  for p in "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
P="python3 bench/paired.py"

photo() {  # name width height: a photo-like JPEG (quality 90, 4:2:0) and its PPM
  convert -size "$2x$3" gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$W/$1.ppm"
  cjpeg -quality 90 -sample 2x2 -outfile "$W/$1.jpg" "$W/$1.ppm"
}
photo p1 1200 800
photo p6 3000 2000
photo p24 6000 4000
rm -f "$W/p1.ppm" "$W/p6.ppm"
# 96 MP: the 24 MP photo four times over (ImageMagick's default limits refuse to make it whole).
pnmcat -lr "$W/p24.ppm" "$W/p24.ppm" >"$W/half.ppm"
pnmcat -tb "$W/half.ppm" "$W/half.ppm" | cjpeg -quality 90 -sample 2x2 -outfile "$W/p96.jpg"
rm -f "$W/half.ppm"
# 1 MP RGB in libtiff's LZW strips; an A4 600 dpi page, dithered like a halftone scan.
convert -size 1200x800 gradient:navy-orange -attenuate 0.3 +noise Gaussian -depth 8 -compress None "$W/rgb1.tif"
tiffcp -c lzw "$W/rgb1.tif" "$W/lzw1.tif"
convert rose: -resize '1240x1754!' -dither FloydSteinberg -monochrome -sample '400%' -depth 1 -compress None \
  "$W/page.tif"

if [ -n "${BUSY:-}" ]; then
  for ((i = 0; i < BUSY; ++i)); do
    (while :; do gzip -6 <"$W/p24.ppm" >/dev/null; done) &
    BUSY_PIDS+=($!)
  done
  sleep 1
fi
echo "$(nproc) cores; ${BUSY:+busy: $BUSY compressing loops; }load $(cut -d' ' -f1-3 /proc/loadavg)"

for mp in 1 6 24; do
  $P "JPEG ${mp} MP decode" "$RUNS" -- "$T" info --full "$W/p$mp.jpg" -- djpeg -outfile /dev/null "$W/p$mp.jpg"
done
[ -n "${BASE:-}" ] && $P "JPEG 24 MP vs before" "$RUNS" -- "$T" info --full "$W/p24.jpg" -- \
  "$BASE/bench/iotool" info --full "$W/p24.jpg"
$P "JPEG 24 MP to tmpfs" "$RUNS" -- "$T" decode "$W/p24.jpg" "$W/ours.pam" -- \
  djpeg -pnm -outfile "$W/theirs.ppm" "$W/p24.jpg"
$P "JPEG 96 MP decode" 9 -- "$T" info --full "$W/p96.jpg" -- djpeg -outfile /dev/null "$W/p96.jpg"
[ -n "${BASE:-}" ] && $P "JPEG 96 MP vs before" 9 -- "$T" info --full "$W/p96.jpg" -- \
  "$BASE/bench/iotool" info --full "$W/p96.jpg"
$P "TIFF LZW 1 MP decode" "$RUNS" -- "$T" time 1 "$W/lzw1.tif" -- tiffcp -c none "$W/lzw1.tif" "$W/theirs.tif"
$P "G4 encode A4 600 dpi" "$RUNS" -- "$T" tiff g4 "$W/page.tif" "$W/ours.tif" -- \
  tiffcp -c g4 "$W/page.tif" "$W/theirs.tif"

# The PDF writer: peak memory against the bitmap (6000 x 4000 x 3 bytes).
PAIRED_BITMAP_BYTES=$((6000 * 4000 * 3)) $P "PDF write 24 MP" 5 -- "$T" convert "$W/p24.ppm" "$W/ours.pdf" -- \
  convert "$W/p24.ppm" -compress None "$W/theirs.pdf"
if [ -n "${BASE:-}" ]; then
  PAIRED_BITMAP_BYTES=$((6000 * 4000 * 3)) $P "PDF write vs before" 5 -- "$T" convert "$W/p24.ppm" "$W/ours.pdf" -- \
    "$BASE/bench/iotool" convert "$W/p24.ppm" "$W/before.pdf"
  undated() { sed -E 's/D:[0-9]{14}/D:00000000000000/' "$1"; }
  if cmp -s <(undated "$W/ours.pdf") <(undated "$W/before.pdf"); then
    echo "PDF write: the same bytes as before ($(stat -c %s "$W/ours.pdf") bytes)"
  else
    echo "PDF write: the bytes differ from before"
    exit 1
  fi
fi
