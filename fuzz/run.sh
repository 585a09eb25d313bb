#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each one
# for SECONDS on a fresh copy of its seed corpus (fuzz/corpus/NAME/, with
# fuzz/NAME.dict when there is one), one after another.
#
#     bash fuzz/run.sh SECONDS [NAME...]
#
# Prints per target the executions, executions per second, coverage (cov: and
# ft: of libFuzzer's last status line) and whether it crashed. Exits non-zero
# when any target crashed, timed out or ran out of memory; the input that did
# it stays in build/fuzz/run/NAME/ and the line printed for the target says
# how to run it again.
set -euo pipefail

if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash fuzz/run.sh SECONDS [NAME...]" >&2
  exit 2
fi
seconds=$1
shift

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
build="$root/build/fuzz"

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLMERE_FUZZ=ON \
  -DQUELLMERE_TESTS=OFF -DQUELLMERE_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quellmere-fuzzers

declare -A programs=()
names=()
while read -r name program; do
  [ -n "$name" ] || continue
  programs[$name]=$program
  names+=("$name")
done <"$build/fuzz/targets.txt"
if [ $# -gt 0 ]; then
  for name in "$@"; do
    [ -n "${programs[$name]:-}" ] || { echo "fuzz/run.sh: no target $name (targets: ${names[*]})" >&2; exit 2; }
  done
  names=("$@")
fi

# Value of "key: N" in libFuzzer's last status line ("#N DONE cov: N ft: N ...").
statusValue() {
  { grep -E '^#[0-9]+' "$1" || true; } | { grep -F " $2: " || true; } | tail -n 1 | sed -E "s/.* $2: ([0-9]+).*/\1/"
}
# Value of "stat::key: N" of -print_final_stats.
finalStat() {
  { grep -E "^stat::$2:" "$1" || true; } | tail -n 1 | sed -E 's/.*:[[:space:]]*([0-9]+).*/\1/'
}

failed=0
printf '%-12s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft result
for name in "${names[@]}"; do
  work="$build/run/$name"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "fuzz/corpus/$name" "$work/corpus"
  options=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$work/")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  status=0
  "${programs[$name]}" "${options[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?

  executions=$(finalStat "$work/log" number_of_executed_units)
  rate=$(finalStat "$work/log" average_exec_per_sec)
  cov=$(statusValue "$work/log" cov)
  ft=$(statusValue "$work/log" ft)
  if [ $status -eq 0 ]; then
    result=ok
  else
    failed=$((failed + 1))
    artifact=$(sed -n -E 's/.*Test unit written to (.*)$/\1/p' "$work/log" | tail -n 1)
    result="FAILED (exit $status), log $work/log"
    [ -n "$artifact" ] && result+=", input $artifact; again: ${programs[$name]} $artifact"
  fi
  printf '%-12s %12s %10s %8s %8s  %s\n' "$name" "${executions:--}" "${rate:--}" "${cov:--}" "${ft:--}" "$result"
  # The report of the failure: the broken guarantee or the sanitizer's error and its stack.
  if [ $status -ne 0 ]; then
    awk '/guarantee broken|runtime error:|==ERROR:|ERROR: libFuzzer/ { found = 1 } found' "$work/log" \
      | head -n 80 | sed 's/^/    /'
  fi
done
echo "fuzz: $((${#names[@]} - failed)) passed, $failed failed"
[ $failed -eq 0 ]
