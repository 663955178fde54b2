#!/usr/bin/env bash
# Times our JPEG decode and encode against the library's own programs on the same 6000 x 4000
# photo, in one run, and prints the ratios (ours / theirs; below 1 means we are faster):
#   - whole processes: `iotool info --full` (load only) against `djpeg` to /dev/null, and the PAM output
#     (`iotool decode x.jpg out.pam`) against `djpeg -pnm`; our process start-up (`iotool` with
#     no arguments) is timed apart and shown subtracted too;
#   - in-process: our decode into a bitmap against a plain decode with the library into one
#     buffer, both from bench_jpeg; our quality-90 4:2:0 encode against `cjpeg -quality 90`;
#   - eight decodes at once against one (throughput), and the peak memory of a whole decode
#     against the bitmap's size.
# Whole-process times are medians of RUNS runs (default 7), taken in turns so that both sides see
# the same load; the load average is printed, since the machine may be shared.
# Usage: bench/jpeg_vs_djpeg.sh [build dir]   (default: build; needs bench/iotool and
#        bench/bench_jpeg there). BRIMOVA_BENCH_JPEG may name the photo to use.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH=$BUILD/bench/bench_jpeg
IOTOOL=$BUILD/bench/iotool
RUNS=${RUNS:-7}
for x in "$BENCH" "$IOTOOL"; do
  [ -x "$x" ] || { echo "no $x: build the release tree first (scripts/run builds it)" >&2; exit 1; }
done
W=$(mktemp -d)
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$W
OUT=$(mktemp -d -p "$OUT")
trap 'rm -rf "$W" "$OUT"' EXIT

# A photo-like picture: smooth gradients with mild noise, stored at quality 90, 4:2:0.
convert -size 6000x4000 gradient:red-blue -attenuate 0.15 +noise Gaussian -depth 8 "$OUT/src.ppm"
PHOTO=${BRIMOVA_BENCH_JPEG:-$W/photo.jpg}
[ -n "${BRIMOVA_BENCH_JPEG:-}" ] || cjpeg -quality 90 -sample 2x2 -outfile "$PHOTO" "$OUT/src.ppm"
djpeg -pnm -outfile "$OUT/src.ppm" "$PHOTO"  # the encoder's input is the photo's own pixels

ms_of() {  # the real time per iteration in ms of one benchmark (median of 3 repetitions)
  BRIMOVA_BENCH_JPEG="$PHOTO" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1_median\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u); if (u=="ns") t/=1e6; else if (u=="us") t/=1e3; else if (u=="s") t*=1e3; print t}'
}
items_of() {  # items per second of one benchmark (median of 3 repetitions)
  BRIMOVA_BENCH_JPEG="$PHOTO" "$BENCH" --benchmark_filter="^$1\$" --benchmark_min_time=1 \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1_median\"" 'NR==1 {for (i=1;i<=NF;i++) if ($i=="items_per_second") c=i} $1==n {print $c}'
}

# Whole processes: each named command line is run RUNS times, all of them in turns.
declare -A CMDS
declare -A TIMES
CMDS[djpeg]="djpeg -outfile /dev/null $PHOTO"
CMDS[ours_load]="$IOTOOL info --full $PHOTO"
CMDS[djpeg_pnm]="djpeg -pnm -outfile $OUT/peer.ppm $PHOTO"
CMDS[ours_pam]="$IOTOOL decode $PHOTO $OUT/ours.pam"
CMDS[cjpeg]="cjpeg -quality 90 -sample 2x2 -outfile $OUT/peer.jpg $OUT/src.ppm"
CMDS[startup]="$IOTOOL"
declare -A CPU
for _ in $(seq "$RUNS"); do
  for k in "${!CMDS[@]}"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S" -o "$W/t" ${CMDS[$k]} >/dev/null 2>&1 || true
    read -r e u sy < <(tail -n 1 "$W/t")
    TIMES[$k]="${TIMES[$k]:-} $(awk -v e="$e" 'BEGIN{print e*1000}')"
    CPU[$k]="${CPU[$k]:-} $(awk -v u="$u" -v s="$sy" 'BEGIN{print (u+s)*1000}')"
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
med() { echo "${TIMES[$1]}" | median; }
cpu() { echo "${CPU[$1]}" | median; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; medians of $RUNS runs"
report() {  # name ours theirs peer-name
  awk -v n="$1" -v o="$2" -v t="$3" -v p="$4" \
    'BEGIN { printf "%-34s ours %8.1f ms   %-10s %8.1f ms   ratio %.2f\n", n, o, p, t, (t > 0 ? o / t : 0) }'
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN{print a-b}'; }
for kind in med cpu; do
  [ $kind = med ] && echo "-- wall-clock time" || echo "-- CPU time (user + system; less sensitive to load)"
  S=$($kind startup)
  report "decode, whole process" "$($kind ours_load)" "$($kind djpeg)" djpeg
  report "decode, whole process - start-up" "$(minus "$($kind ours_load)" "$S")" "$($kind djpeg)" djpeg
  report "PAM output, whole process" "$($kind ours_pam)" "$($kind djpeg_pnm)" "djpeg-pnm"
  report "PAM output - start-up" "$(minus "$($kind ours_pam)" "$S")" "$($kind djpeg_pnm)" "djpeg-pnm"
  echo "our start-up alone: $S ms"
done
echo "-- in-process (Google Benchmark, real time)"
report "decode in-process (fresh bitmap)" "$(ms_of BM_JpegDecode)" "$(ms_of BM_PlainLibjpegDecode)" "plain"
report "decode in-process (same bitmap)" "$(ms_of BM_JpegDecodeReuse)" "$(ms_of BM_PlainLibjpegDecode)" "plain"
report "encode q90 in-process" "$(ms_of BM_JpegEncodeQ90)" "$(med cjpeg)" cjpeg
one=$(items_of BM_JpegDecodeOneThread/real_time/threads:1)
eight=$(items_of BM_JpegDecodeThreads/real_time/threads:8)
awk -v a="$one" -v b="$eight" 'BEGIN { printf "8 decodes at once: %.2f images/s, one: %.2f images/s, speed-up %.2fx\n", b, a, (a > 0 ? b / a : 0) }'

# Peak memory of a whole decode against the bitmap (3 bytes a pixel).
rss_kb() {
  /usr/bin/time -v -o "$W/time.txt" "$@" >/dev/null 2>&1 || true
  awk -F: '/Maximum resident/ {print $2+0}' "$W/time.txt"
}
peak_kb=$(rss_kb "$IOTOOL" info --full "$PHOTO")
base_kb=$(rss_kb "$IOTOOL")
size=$(identify -format '%w %h' "$PHOTO")
awk -v p="$peak_kb" -v b="$base_kb" -v s="$size" 'BEGIN { split(s, d, " "); bm = d[1] * d[2] * 3 / 1024;
  printf "peak memory of a decode: %.1f MB (start-up alone %.1f MB), bitmap %.1f MB, ratio %.2f (%.2f without start-up)\n",
    p / 1024, b / 1024, bm / 1024, p / bm, (p - b) / bm }'
