#!/usr/bin/env bash
# Times our PostScript and PDF writers on a 4000 x 3000 photo-like PPM and an A4 600 dpi
# bilevel PBM against ImageMagick writing the same files with the same compression
# (`convert IN -compress C ps2:OUT.ps` / `OUT.pdf`), and prints the ratio (ours / theirs; below
# 1 means we are faster). Ours is the write alone; convert's time includes reading the PPM/PBM,
# which is small next to encoding.
# Usage: bench/ps_pdf_vs_magick.sh [path/to/bench_ps_pdf]   (default: build-rel/bench/bench_ps_pdf)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build-rel/bench/bench_ps_pdf}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree with -DBRIMOVA_BENCH=ON first" >&2; exit 1; }
command -v convert >/dev/null || { echo "ImageMagick (convert) is not installed" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

convert -size 4000x3000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$W/photo.ppm"
# Text-like lines of black blocks on white, as a binary PBM.
python3 - "$W/page.pbm" <<'PY'
import random, sys
w, h = 4960, 7016
random.seed(3)
rows = [bytearray(w // 8) for _ in range(h)]
for y0 in range(300, 6700, 80):
    x = 300
    while x < 4600:
        bw, bh = 10 + random.randrange(25), 30 + random.randrange(10)
        for y in range(y0, y0 + bh):
            r = rows[y]
            for xx in range(x, x + bw):
                r[xx >> 3] |= 0x80 >> (xx & 7)
        x += bw + 20 + random.randrange(40)
with open(sys.argv[1], "wb") as f:
    f.write(b"P4\n%d %d\n" % (w, h))
    for r in rows:
        f.write(r)
PY

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_PPM="$W/photo.ppm" BRIMOVA_BENCH_PBM="$W/page.pbm" "$BENCH" --benchmark_filter="^$1\$" \
    --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n || $1==substr(n,2,length(n)-2) {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
. bench/timing.sh
report() {
  awk -v n="$1" -v o="$2" -v t="$3" \
    'BEGIN { printf "%-24s ours %8.1f ms   convert %6d ms   ratio %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
}
P="$W/photo.ppm"
B="$W/page.pbm"
report BM_PsWriteRle "$(ms_of BM_PsWriteRle)" "$(best_ms convert "$P" -compress RLE "ps2:$W/o.ps")"
report BM_PsWriteJpeg "$(ms_of BM_PsWriteJpeg)" "$(best_ms convert "$P" -compress JPEG "ps2:$W/o.ps")"
report BM_PsWriteG4 "$(ms_of BM_PsWriteG4)" "$(best_ms convert "$B" -compress Group4 "ps2:$W/o.ps")"
report BM_PdfWriteUncompressed "$(ms_of BM_PdfWriteUncompressed)" "$(best_ms convert "$P" -compress None "$W/o.pdf")"
report BM_PdfWriteJpeg "$(ms_of BM_PdfWriteJpeg)" "$(best_ms convert "$P" -compress JPEG "$W/o.pdf")"
report BM_PdfWriteLzw "$(ms_of BM_PdfWriteLzw)" "$(best_ms convert "$P" -compress LZW "$W/o.pdf")"
report BM_PdfWriteRle "$(ms_of BM_PdfWriteRle)" "$(best_ms convert "$B" -compress RLE "$W/o.pdf")"
report BM_PdfWriteG4 "$(ms_of BM_PdfWriteG4)" "$(best_ms convert "$B" -compress Group4 "$W/o.pdf")"
