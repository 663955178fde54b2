#!/usr/bin/env bash
# Level rebuild threads, under `taskset -c 0`, `-c 0-1` and every CPU:
# - level 4 (4416 x 3072 to 5888 x 4096): BM_LevelRatios times, round after round, the default
#   threads, one thread and a memcpy of the result on one thread, in an order that rotates each
#   round (every step from cold caches); the medians of the per-round ratios of 41 rounds, and
#   the median of REPS such runs. Pairs a few milliseconds apart meet the same load, which
#   whole-run medians on a busy machine do not;
# - all four levels: default against one thread, repetitions interleaved in random order,
#   medians of REPS.
# Goals: default / one <= 1.00 on every CPU set; level 4 <= 2.00 x the memcpy of its result.
# Usage: bench/levels_threads.sh [path/to/bench_app_levels]   (default: build/bench/bench_app_levels)
#        REPS=9 bench/levels_threads.sh ...
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_app_levels}
REPS=${REPS:-5}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree with -DBRIMOVA_BENCH=ON first" >&2; exit 1; }
ALL="0-$(($(nproc --all) - 1))"
echo "goals: default/one <= 1.00, level 4 / memcpy <= 2.00"
for cpus in 0 0-1 "$ALL"; do
  load=$(cut -d' ' -f1 /proc/loadavg)
  taskset -c "$cpus" "$BENCH" --benchmark_filter='^BM_LevelRatios/threads:0/' --benchmark_repetitions="$REPS" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    python3 -c '
import csv, sys
cpus, load = sys.argv[1], sys.argv[2]
rows = [r for r in csv.reader(sys.stdin) if r]
head = next(i for i, r in enumerate(rows) if r[0] == "name")
names = rows[head]
vals = next(r for r in rows[head + 1:] if r[0].endswith("_median"))
v = {n: float(x) for n, x in zip(names, vals) if x and n.endswith(("_ms", "_over_one", "_memcpy"))}
print("taskset -c %-5s level 4, paired: default %6.1f ms  one %6.1f ms  memcpy %5.1f ms | default/one %.2f  one/memcpy %.2f  default/memcpy %.2f   (load %s)"
      % (cpus, v["default_ms"], v["one_ms"], v["memcpy_ms"], v["default_over_one"], v["one_over_memcpy"],
         v["default_over_memcpy"], load))
' "$cpus" "$load"
  taskset -c "$cpus" "$BENCH" --benchmark_filter='^BM_FourLevels/threads:[01]/' --benchmark_repetitions="$REPS" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v cpus="$cpus" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
      $1 ~ /_median"$/ {
        n = $1; gsub(/"/, "", n); sub(/\/real_time_median$/, "", n)
        t = $3; u = $5; gsub(/"/, "", u)
        if (u == "ns") t /= 1e6; else if (u == "us") t /= 1e3; else if (u == "s") t *= 1e3
        ms[n] = t
      }
      END {
        f0 = ms["BM_FourLevels/threads:0"]; f1 = ms["BM_FourLevels/threads:1"]
        if (!f0 || !f1) { print "taskset -c " cpus ": benchmark output missing"; exit 1 }
        printf "taskset -c %-5s four levels: default %6.1f ms  one %6.1f ms  default/one %.2f   (load %s)\n", cpus, f0, f1, f0 / f1, load
      }'
done
