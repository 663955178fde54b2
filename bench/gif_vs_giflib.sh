#!/usr/bin/env bash
# Times our GIF LZW decoding and encoding against giflib on the same 4000 x 3000 8-bit frame and
# prints the ratio (ours / giflib; below 1 means we are faster). giflib runs in a small harness
# compiled here (libgif-dev) that decodes the file from memory with DGifSlurp and encodes the
# decoded indexes to memory with EGifSpew, best of several runs, as our benchmark does.
# Usage: bench/gif_vs_giflib.sh [path/to/bench_gif]   (default: build/bench/bench_gif)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_gif}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree first (scripts/run builds it)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

# A photo-like picture in 256 colours.
convert -size 4000x3000 gradient:red-blue -attenuate 0.3 +noise Gaussian -colors 256 "$W/big.gif"

cat > "$W/harness.c" <<'C'
#include <gif_lib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct { const unsigned char* d; size_t n, p; } Src;
typedef struct { unsigned char* d; size_t n, cap; } Dst;

static int rd(GifFileType* g, GifByteType* b, int n) {
  Src* s = (Src*)g->UserData;
  if ((size_t)n > s->n - s->p) n = (int)(s->n - s->p);
  memcpy(b, s->d + s->p, (size_t)n);
  s->p += (size_t)n;
  return n;
}
static int wr(GifFileType* g, const GifByteType* b, int n) {
  Dst* o = (Dst*)g->UserData;
  if (o->n + (size_t)n > o->cap) { o->cap = (o->n + (size_t)n) * 2; o->d = realloc(o->d, o->cap); }
  memcpy(o->d + o->n, b, (size_t)n);
  o->n += (size_t)n;
  return n;
}
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }

int main(int argc, char** argv) {
  FILE* f = fopen(argv[1], "rb");
  fseek(f, 0, SEEK_END); long n = ftell(f); fseek(f, 0, SEEK_SET);
  unsigned char* d = malloc((size_t)n);
  if (fread(d, 1, (size_t)n, f) != (size_t)n) return 1;
  fclose(f);
  double bestDec = 1e30, bestEnc = 1e30;
  for (int k = 0; k < 7; ++k) {
    Src s = {d, (size_t)n, 0};
    int err = 0;
    double t0 = now();
    GifFileType* g = DGifOpen(&s, rd, &err);
    if (!g || DGifSlurp(g) != GIF_OK) return 2;
    double t1 = now();
    if (t1 - t0 < bestDec) bestDec = t1 - t0;
    Dst o = {0, 0, 0};
    double t2 = now();
    GifFileType* e = EGifOpen(&o, wr, &err);
    e->SWidth = g->SWidth; e->SHeight = g->SHeight; e->SColorResolution = 8; e->SBackGroundColor = 0;
    e->SColorMap = GifMakeMapObject(256, g->SColorMap->Colors);
    GifMakeSavedImage(e, &g->SavedImages[0]);
    if (EGifSpew(e) != GIF_OK) return 3;
    double t3 = now();
    if (t3 - t2 < bestEnc) bestEnc = t3 - t2;
    free(o.d);
    DGifCloseFile(g, &err);
  }
  printf("%.3f %.3f\n", bestDec, bestEnc);
  return 0;
}
C
cc -O2 -o "$W/harness" "$W/harness.c" -lgif
read -r gdec genc < <("$W/harness" "$W/big.gif")

ms_of() {  # the real time per iteration in ms of one benchmark
  BRIMOVA_BENCH_GIF="$W/big.gif" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
for pair in "BM_GifReadFrame $gdec DGifSlurp" "BM_GifLzwDecode $gdec DGifSlurp" "BM_GifLzwEncode $genc EGifSpew"; do
  set -- $pair
  ours=$(ms_of "$1")
  awk -v n="$1" -v o="$ours" -v t="$2" -v p="$3" \
    'BEGIN { printf "%-16s ours %8.1f ms   giflib %-10s %8.1f ms   ratio %.2f\n", n, o, p, t, (t > 0 ? o / t : 0) }'
done
