#!/usr/bin/env bash
# One short pass of a benchmark program for the sanitized test tree: its first case, one iteration,
# so that a program that no longer builds, starts or runs is seen at the cost of one case. With
# BRIMOVA_BENCH_SHORT_ALL=1 (a program whose cases are each a path of their own, given small
# inputs) every case runs once.
# Usage: bench/short-pass.sh <benchmark program> [more benchmark flags]
set -euo pipefail
prog=$1
shift
if [ "${BRIMOVA_BENCH_SHORT_ALL:-0}" = 1 ]; then
  exec "$prog" --benchmark_min_time=0 "$@"
fi
first=$("$prog" --benchmark_list_tests | sed -n 1p)
if [ -z "$first" ]; then
  echo "short-pass: $prog lists no benchmark" >&2
  exit 1
fi
exec "$prog" --benchmark_filter="^$(printf '%s' "$first" | sed 's/[][\\.^$*+?(){}|]/\\&/g')\$" \
  --benchmark_min_time=0 "$@"
