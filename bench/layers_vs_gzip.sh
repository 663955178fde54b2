#!/usr/bin/env bash
# Times our deflated layered-file save and load of one 6000 x 4000 photo-like layer against
# gzip -6 compressing and gunzip expanding the same pixels (the PPM's bytes: the same samples in
# another order), and prints the ratio (ours / theirs; below 1 means we are faster). Deflate at
# the default level does the work on both sides.
# Usage: bench/layers_vs_gzip.sh [path/to/bench_layers]   (default: build-rel/bench/bench_layers)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build-rel/bench/bench_layers}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree with -DBRIMOVA_BENCH=ON first" >&2; exit 1; }
command -v convert >/dev/null || { echo "ImageMagick (convert) is not installed" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

convert -size 6000x4000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$W/photo.ppm"
gzip -6 -c "$W/photo.ppm" > "$W/photo.ppm.gz"

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_PPM="$W/photo.ppm" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n || $1==substr(n,2,length(n)-2) {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" \
    'BEGIN { printf "%-24s ours %8.1f ms   gzip %6d ms   ratio %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
}
report BM_LayersSaveDeflated "$(ms_of BM_LayersSaveDeflated)" "$(best_ms bash -c "gzip -6 -c '$W/photo.ppm' > /dev/null")"
report BM_LayersLoadDeflated "$(ms_of BM_LayersLoadDeflated)" "$(best_ms bash -c "gunzip -c '$W/photo.ppm.gz' > /dev/null")"
