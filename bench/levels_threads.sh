#!/usr/bin/env bash
# Level rebuild threads, under `taskset -c 0`, `-c 0-1` and every CPU:
# level 4 (4416 x 3072 to 5888 x 4096) and all four levels from the base (1863 x 1296): the
# BM_LevelRatios benchmark times, round after round, the default threads, one thread and a
# memcpy of the result on one thread, the rounds going through all six orders (every step from cold,
# clean caches); it gives the medians of the per-round ratios of 42 rounds, the script the median
# of REPS such runs ("sd": the standard deviation of default/one over those runs, its noise;
# where the default takes one thread, as on one CPU or a busy machine, both run the same code).
# Pairs a few milliseconds apart meet the same load, which whole-run medians on a busy machine do
# not.
# Level 4 is rebuilt in memory that held a result before and compared with a memcpy into such
# memory; the four levels from a newly loaded base need fresh memory for their result and are
# compared with a memcpy into fresh memory ("memcpy*": the kernel clears each new page first).
# Goals: default / one <= 1.00 on every CPU set; level 4 <= 2.00 x the memcpy of its result.
# Usage: bench/levels_threads.sh [path/to/bench_app_levels]   (default: build/bench/bench_app_levels)
#        REPS=5 bench/levels_threads.sh ...
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${1:-build/bench/bench_app_levels}
REPS=${REPS:-3}
[ -x "$BENCH" ] || { echo "no $BENCH: build the release tree with -DBRIMOVA_BENCH=ON first" >&2; exit 1; }
ALL="0-$(($(nproc --all) - 1))"
echo "goals: default/one <= 1.00, level 4 / memcpy <= 2.00"
for cpus in 0 0-1 "$ALL"; do
  for all in 0 1; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    taskset -c "$cpus" "$BENCH" --benchmark_filter="^BM_LevelRatios/threads:0/all:$all/" \
      --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
      python3 -c '
import csv, sys
cpus, what, load = sys.argv[1], sys.argv[2], sys.argv[3]
rows = [r for r in csv.reader(sys.stdin) if r]
head = next(i for i, r in enumerate(rows) if r[0] == "name")
names = rows[head]
vals = next(r for r in rows[head + 1:] if r[0].endswith("_median"))
v = {n: float(x) for n, x in zip(names, vals) if x and n.endswith(("_ms", "_over_one", "_memcpy"))}
sd = next(r for r in rows[head + 1:] if r[0].endswith("_stddev"))
spread = float(dict(zip(names, sd))["default_over_one"] or 0)
star = "*" if what == "four levels" else " "
print("taskset -c %-5s %-11s default %6.1f ms  one %6.1f ms  memcpy%s %5.1f ms | default/one %.2f (sd %.2f)  one/memcpy%s %.2f  default/memcpy%s %.2f   (load %s)"
      % (cpus, what, v["default_ms"], v["one_ms"], star, v["memcpy_ms"], v["default_over_one"], spread, star,
         v["one_over_memcpy"], star, v["default_over_memcpy"], load))
' "$cpus" "$([ "$all" = 1 ] && echo "four levels" || echo "level 4")" "$load"
  done
done
