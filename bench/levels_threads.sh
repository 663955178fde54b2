#!/usr/bin/env bash
# Level rebuild threads: the largest level (4416 x 3072 to 5888 x 4096) and all four levels with
# the default threads against one thread, and against a memcpy of the result on one thread, each
# under `taskset -c 0`, `-c 0-1` and every CPU. The benchmarks of one CPU set run interleaved in
# random order (so both meet the same load); medians of REPS repetitions.
# Goals: default threads / one thread <= 1.0 on every CPU set; level 4 with the default threads
# <= 2.0 x the memcpy of its result.
# Usage: bench/levels_threads.sh [path/to/bench_app_levels]   (default: build/bench/bench_app_levels)
#        REPS=9 bench/levels_threads.sh ...
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_app_levels}
REPS=${REPS:-11}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree with -DBRIMOVA_BENCH=ON first" >&2; exit 1; }
ALL="0-$(($(nproc --all) - 1))"
FILTER='^(BM_Level/level:4/threads:[01]|BM_FourLevels/threads:[01]|BM_PlainCopyOfResult|BM_AllocateAndCopyResult)/'
echo "goals: default/one <= 1.00, level 4 default / memcpy <= 2.00"
for cpus in 0 0-1 "$ALL"; do
  taskset -c "$cpus" "$BENCH" --benchmark_filter="$FILTER" --benchmark_repetitions="$REPS" \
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
        l0 = ms["BM_Level/level:4/threads:0"]; l1 = ms["BM_Level/level:4/threads:1"]
        f0 = ms["BM_FourLevels/threads:0"]; f1 = ms["BM_FourLevels/threads:1"]
        c = ms["BM_PlainCopyOfResult"]; a = ms["BM_AllocateAndCopyResult"]
        if (!l0 || !l1 || !c) { print "taskset -c " cpus ": benchmark output missing"; exit 1 }
        printf "taskset -c %-5s level 4: default %6.1f ms  one %6.1f ms  ratio %.2f | vs memcpy %5.1f ms: default %.2f one %.2f | vs fresh copy %5.1f ms: %.2f   (load %s)\n",
          cpus, l0, l1, l0 / l1, c, l0 / c, l1 / c, a, l0 / a, load
        printf "taskset -c %-5s four levels: default %6.1f ms  one %6.1f ms  ratio %.2f\n", cpus, f0, f1, f0 / f1
      }'
done
