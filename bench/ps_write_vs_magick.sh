#!/usr/bin/env bash
# PostScript writing of a 24 MP page, whole process against ImageMagick: `iotool convert IN.ppm
# OUT.ps` (our default, run-length coded colour rows in ASCII85) and `convert IN.ppm OUT.ps`
# run in turns, best of BEST_RUNS each. Prints the time ratio (ours / convert; below 1 we are
# faster) and our peak memory as a multiple of the bitmap (6000 x 4000 x 3 bytes). Both are
# measured on the machine as it is ("quiet") and again while BUSY_JOBS (default: the CPU count)
# compressing loops keep every core busy, as a build would ("busy").
# Usage: bench/ps_write_vs_magick.sh [path/to/iotool]   (default: build-rel/bench/iotool)
set -euo pipefail
cd "$(dirname "$0")/.."
TOOL=${1:-build-rel/bench/iotool}
[ -x "$TOOL" ] || { echo "no $TOOL: build the release tree first" >&2; exit 1; }
command -v convert >/dev/null || { echo "ImageMagick (convert) is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is not installed" >&2; exit 1; }
W=$(mktemp -d)
BUSY_PIDS=()
cleanup() {
  for p in "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT

WIDTH=6000 HEIGHT=4000
BITMAP=$((WIDTH * HEIGHT * 3))
convert -size ${WIDTH}x${HEIGHT} gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$W/photo.ppm"

# run CMD...: prints "elapsed_ms peak_kb" of one run (output discarded).
run() {
  /usr/bin/time -f '%e %M' -o "$W/t" "$@" >/dev/null 2>&1
  awk '{ printf "%d %d\n", $1 * 1000, $2 }' "$W/t"
}

measure() {  # label
  local best_o="" best_m="" peak_o=0 o m i
  for ((i = 0; i < ${BEST_RUNS:-3}; ++i)); do
    read -r o po < <(run "$TOOL" convert "$W/photo.ppm" "$W/ours.ps")
    read -r m _ < <(run convert "$W/photo.ppm" "$W/magick.ps")
    if [ -z "$best_o" ] || [ "$o" -lt "$best_o" ]; then best_o=$o; fi
    if [ -z "$best_m" ] || [ "$m" -lt "$best_m" ]; then best_m=$m; fi
    if [ "$po" -gt "$peak_o" ]; then peak_o=$po; fi
  done
  awk -v l="$1" -v o="$best_o" -v m="$best_m" -v p="$peak_o" -v b="$BITMAP" 'BEGIN {
    printf "%-6s PS 24 MP: ours %6d ms  convert %6d ms  time ratio %.2f   peak %4.0f MB = %.2f x bitmap\n",
      l, o, m, (m > 0 ? o / m : 0), p / 1024, p * 1024 / b }'
}

measure quiet
for ((i = 0; i < ${BUSY_JOBS:-$(nproc)}; ++i)); do
  (while :; do gzip -6 <"$W/photo.ppm" >/dev/null; done) &
  BUSY_PIDS+=($!)
done
measure busy
