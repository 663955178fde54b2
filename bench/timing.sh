# Sourced by the bench/*_vs_*.sh scripts (not run on its own).

# best_ms CMD [ARGS...]: the best wall-clock time, in ms, of BEST_RUNS runs (default 3) of a
# command, its output discarded. A command that takes over 10 s is run once.
best_ms() {
  local best="" s e t i
  for ((i = 0; i < ${BEST_RUNS:-3}; ++i)); do
    if [ -n "$best" ] && [ "$best" -gt 10000 ]; then break; fi
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s%N)
    t=$(( (e - s) / 1000000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
