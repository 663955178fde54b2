#!/usr/bin/env bash
# Peak memory (maximum resident set size) of a whole camera raw decode by our iotool against
# LibRaw's dcraw_emu on the same 12-megapixel CFA file (written by bench_raw) at the same settings
# (quick interpolation, 8-bit output, picture written to memory-backed storage). The two run as
# pairs, one after the other, RUNS times (default 3); the smallest peak of each is kept and the
# ratio printed (ours / theirs; at or below 1 means we need no more than the peer).
# BUSY=N runs N CPU-bound processes beside the pairs, to see the figure on a loaded machine.
# Usage: bench/raw_memory_vs_dcraw_emu.sh [build dir]   (default: build; a release tree)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
for t in "$B/bench/bench_raw" "$B/bench/iotool"; do
  [ -x "$t" ] || { echo "no $t: build the release tree first" >&2; exit 1; }
done
command -v dcraw_emu >/dev/null || { echo "dcraw_emu missing (package libraw-bin)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (package time)" >&2; exit 1; }
OUT=/dev/shm
[ -d "$OUT" ] || OUT=$(mktemp -d)
F="$OUT/raw_mem_bench.nef"
T=$(mktemp)
busy=()
cleanup() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -f "$F" "$F.ppm" "$OUT/raw_mem_ours.pam" "$T"
}
trap cleanup EXIT
BRIMOVA_BENCH_RAW_SAVE="$F" "$B/bench/bench_raw" --benchmark_filter=NONE >/dev/null 2>&1 || true
[ -s "$F" ] || { echo "bench_raw did not write the file" >&2; exit 1; }

for ((i = 0; i < ${BUSY:-0}; ++i)); do
  (while :; do :; done) &
  busy+=($!)
done

peak_kb() {
  /usr/bin/time -f %M -o "$T" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$T"
}
ours="" theirs=""
for ((r = 0; r < ${RUNS:-3}; ++r)); do
  o=$(peak_kb "$B/bench/iotool" decode "$F" "$OUT/raw_mem_ours.pam")
  t=$(peak_kb dcraw_emu -q 0 "$F")
  if [ -z "$ours" ] || [ "$o" -lt "$ours" ]; then ours=$o; fi
  if [ -z "$theirs" ] || [ "$t" -lt "$theirs" ]; then theirs=$t; fi
done
awk -v o="$ours" -v t="$theirs" -v b="${BUSY:-0}" 'BEGIN {
  printf "raw decode peak RSS   ours %7.1f MB   dcraw_emu -q 0 %7.1f MB   ratio %.3f   (busy processes: %d)\n",
         o / 1024, t / 1024, (t > 0 ? o / t : 0), b }'
