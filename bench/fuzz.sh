#!/usr/bin/env bash
# The part "fuzz" of bench/run.sh: every libFuzzer target of fuzz/run.sh, run
# long enough for at least BENCH_FUZZ_EXECUTIONS executions each.
#
#     bash bench/fuzz.sh WORKDIR
#
# 1. A calibration run of every target, one after another (fuzz/run.sh
#    BENCH_FUZZ_CALIBRATE), gives each target's executions per second.
# 2. Each target then runs alone through fuzz/run.sh for
#    executions / rate * BENCH_FUZZ_MARGIN seconds (at least the calibration
#    time, at most BENCH_FUZZ_MAX_SECONDS), BENCH_FUZZ_JOBS at a time, the
#    longest first. A job starts only once the one before it is past its build
#    step, so that two builds never share the build folder.
# 3. A target that ended below the goal (rates fall as the corpus grows and
#    when both cores are busy) runs again for what is left, at the rate of its
#    last run, while its seconds in all stay within the cap; its executions and
#    seconds are added up, its coverage is the highest of its runs. A target
#    that crashed does not run again.
# Prints one Markdown table row per target on standard output: target,
# executions, seconds (wall time in brackets), exec/s, cov / ft, crashes; writes WORKDIR/note.txt (one
# sentence on the runs) and keeps every run's output in WORKDIR. Progress goes
# to standard error. A crash is a figure here, not a failure of this script.
#
# The figures come from fuzz/run.sh's summary table (its header names the
# columns: target, executions, exec/s, cov, ft, result); a figure missing there
# is read from libFuzzer's own output of the target (build/fuzz/run/NAME/log):
# the "stat::" lines of -print_final_stats, else the last "#N ... cov: X ft: Y
# ... exec/s: Z" status line ("#N DONE ..." at the end of a run).
#
# Tunable through the environment (defaults in brackets):
#   BENCH_FUZZ_EXECUTIONS [10000000]   BENCH_FUZZ_CALIBRATE [10]   seconds per target
#   BENCH_FUZZ_MARGIN [1.2]            BENCH_FUZZ_MAX_SECONDS [3600]
#   BENCH_FUZZ_JOBS [2]                BENCH_FUZZ_TARGETS [all]    names, space-separated
#   BENCH_FUZZ_ROUNDS [3]              runs per target at most (see 3.)
set -euo pipefail
export LC_ALL=C

work=${1:?usage: bash bench/fuzz.sh WORKDIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mkdir -p "$work"
work=$(cd "$work" && pwd)

goal=${BENCH_FUZZ_EXECUTIONS:-10000000}
calibrate=${BENCH_FUZZ_CALIBRATE:-10}
margin=${BENCH_FUZZ_MARGIN:-1.2}
max_seconds=${BENCH_FUZZ_MAX_SECONDS:-3600}
jobs=${BENCH_FUZZ_JOBS:-2}
rounds=${BENCH_FUZZ_ROUNDS:-3}
only=${BENCH_FUZZ_TARGETS:-}
fuzz_logs=$root/build/fuzz/run

log() { echo "bench/fuzz: $*" >&2; }

if [ ! -f fuzz/run.sh ]; then
  echo "fuzz/run.sh does not exist in this checkout: no fuzz target was run." >"$work/note.txt"
  log "no fuzz/run.sh: nothing to run"
  exit 0
fi

# summary_rows FILE: the rows of fuzz/run.sh's summary table in FILE as
# "name executions rate cov ft result...", "-" for what a row lacks; nothing
# when FILE holds no table header.
summary_rows() {
  awk '
    !header {
      for (i = 1; i <= NF; i++) {
        f = tolower($i)
        if (f == "target" || f == "name") col["target"] = i
        else if (f ~ /^exec(ution)?s$/ || f == "runs" || f == "executions") col["executions"] = i
        else if (f == "exec/s") col["rate"] = i
        else if (f == "cov" || f == "cov:") col["cov"] = i
        else if (f == "ft" || f == "ft:") col["ft"] = i
        else if (f == "result" || f == "status" || f == "crashes") col["result"] = i
      }
      if (("target" in col) && ("executions" in col)) header = 1
      else delete col
      next
    }
    /^[ \t]/ || NF < 2 || /^fuzz:/ || /^[-=| ]+$/ { next }
    {
      v = "-"
      printf "%s", $(col["target"])
      n = split("executions rate cov ft", keys, " ")
      for (k = 1; k <= n; k++) {
        v = (keys[k] in col) ? $(col[keys[k]]) : "-"
        gsub(/,/, "", v)
        printf " %s", (v == "" ? "-" : v)
      }
      result = "-"
      if ("result" in col) {
        result = ""
        for (i = col["result"]; i <= NF; i++) result = result (result == "" ? "" : " ") $i
      }
      printf " %s\n", result
    }' "$1"
}

# libfuzzer_value LOG KEY: a figure of libFuzzer's own output, "" when absent.
#   executions: stat::number_of_executed_units, else N of the last "#N" status line
#   rate:       stat::average_exec_per_sec, else exec/s: of the last status line
#   cov, ft:    of the last status line
libfuzzer_value() {
  local file=$1 key=$2 value=""
  [ -f "$file" ] || { echo ""; return; }
  case "$key" in
    executions)
      value=$(sed -n -E 's/^stat::number_of_executed_units:[[:space:]]*([0-9]+).*/\1/p' "$file" | tail -n 1)
      [ -n "$value" ] || value=$(grep -E '^#[0-9]+' "$file" | tail -n 1 | sed -E 's/^#([0-9]+).*/\1/' || true)
      ;;
    rate)
      value=$(sed -n -E 's/^stat::average_exec_per_sec:[[:space:]]*([0-9]+).*/\1/p' "$file" | tail -n 1)
      [ -n "$value" ] || value=$(grep -E '^#[0-9]+.* exec/s: [0-9]+' "$file" | tail -n 1 | sed -E 's/.* exec\/s: ([0-9]+).*/\1/' || true)
      ;;
    cov | ft)
      value=$(grep -E "^#[0-9]+.* $key: [0-9]+" "$file" | tail -n 1 | sed -E "s/.* $key: ([0-9]+).*/\\1/" || true)
      ;;
  esac
  echo "$value"
}

# artifacts NAME: inputs libFuzzer kept for a crash, a timeout, a leak or a lack of memory.
artifacts() {
  find "$fuzz_logs/$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) \
    2>/dev/null | wc -l
}

# figures NAME OUTPUT: "executions rate cov ft result" of one target's run
# (fuzz/run.sh's summary first, libFuzzer's log for what it lacks).
figures() {
  local name=$1 out=$2 row executions=- rate=- cov=- ft=- result=- v
  row=$(summary_rows "$out" | awk -v n="$name" '$1 == n' | tail -n 1)
  if [ -n "$row" ]; then read -r _ executions rate cov ft result <<<"$row"; fi
  for key in executions rate cov ft; do
    if [ "${!key}" = - ] || ! [[ "${!key}" =~ ^[0-9.]+$ ]]; then
      v=$(libfuzzer_value "$fuzz_logs/$name/log" "$key")
      printf -v "$key" '%s' "${v:--}"
    fi
  done
  echo "$executions $rate $cov $ft ${result:--}"
}

# ---------------------------------------------------------------- calibration
log "calibration: every target for $calibrate s"
cal_status=0
touch "$work/calibration.start"
timeout 3600 bash fuzz/run.sh "$calibrate" >"$work/calibration.out" 2>&1 || cal_status=$?
names=()
while read -r name executions _; do
  if [[ "$executions" =~ ^([0-9]+|-)$ ]]; then names+=("$name"); fi
done < <(summary_rows "$work/calibration.out")
if [ ${#names[@]} -eq 0 ] && [ -d "$fuzz_logs" ]; then
  # No summary table: the targets whose libFuzzer output the calibration left.
  while read -r dir; do names+=("$(basename "$dir")"); done < <(find "$fuzz_logs" -mindepth 1 -maxdepth 1 -type d -newer "$work/calibration.start" 2>/dev/null | sort)
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz/run.sh ran no target (exit status $cal_status; its output: $work/calibration.out)." >"$work/note.txt"
  log "no target found in the calibration run (exit $cal_status); see $work/calibration.out"
  tail -n 20 "$work/calibration.out" >&2 || true
  exit 0
fi
if [ -n "$only" ]; then
  kept=()
  for name in "${names[@]}"; do
    if [[ " $only " == *" $name "* ]]; then kept+=("$name"); fi
  done
  names=("${kept[@]}")
fi

declare -A seconds_of rate_of
plan=()
for name in "${names[@]}"; do
  read -r _ rate _ _ _ <<<"$(figures "$name" "$work/calibration.out")"
  rate_of[$name]=$rate
  seconds_of[$name]=$(awk -v g="$goal" -v r="$rate" -v m="$margin" -v lo="$calibrate" -v hi="$max_seconds" 'BEGIN {
      s = (r + 0 > 0) ? g / r * m : hi
      s = (s == int(s)) ? s : int(s) + 1
      if (s < lo) s = lo
      if (s > hi) s = hi
      print s }')
  plan+=("${seconds_of[$name]} $name")
  log "calibration: $name ${rate:-?} exec/s -> ${seconds_of[$name]} s"
done
mapfile -t order < <(printf '%s\n' "${plan[@]}" | sort -rn | cut -d' ' -f2)

# ---------------------------------------------------------------- runs
declare -A pid_of started_of out_of
declare -A total_exec total_seconds total_wall runs_of best_cov best_ft last_rate crashes_of crash_text_of
running=()
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# past_build OUTPUT PID: true once the run's output shows the summary header
# (fuzz/run.sh prints it after the build) or the run has ended.
past_build() { grep -q -i -E '^target[[:space:]]+exec' "$1" 2>/dev/null || ! kill -0 "$2" 2>/dev/null; }

# finish NAME: adds up the figures of the target's run that just ended and
# keeps what libFuzzer left of a crash (fuzz/run.sh clears it at the next run).
finish() {
  local name=$1 executions rate cov ft result found wall
  wait "${pid_of[$name]}" 2>/dev/null || true
  wall=$(awk -v a="${started_of[$name]}" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
  read -r executions rate cov ft result <<<"$(figures "$name" "${out_of[$name]}")"
  runs_of[$name]=$(( ${runs_of[$name]:-0} + 1 ))
  if [[ "$executions" =~ ^[0-9]+$ ]]; then total_exec[$name]=$(( ${total_exec[$name]:-0} + executions )); fi
  total_seconds[$name]=$(( ${total_seconds[$name]:-0} + ${seconds_of[$name]} ))
  total_wall[$name]=$(( ${total_wall[$name]:-0} + wall ))
  if [[ "$rate" =~ ^[0-9]+$ ]]; then last_rate[$name]=$rate; fi
  if [[ "$cov" =~ ^[0-9]+$ ]] && [ "$cov" -gt "${best_cov[$name]:-0}" ]; then best_cov[$name]=$cov; fi
  if [[ "$ft" =~ ^[0-9]+$ ]] && [ "$ft" -gt "${best_ft[$name]:-0}" ]; then best_ft[$name]=$ft; fi
  found=$(artifacts "$name")
  if [ "$found" -eq 0 ] && [ "$result" != - ] && [ "$result" != ok ]; then found=1; fi
  if [ "$found" -gt 0 ]; then
    mkdir -p "$work/artifacts/$name"
    find "$fuzz_logs/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' -o -name log \) \
      -exec cp {} "$work/artifacts/$name/" \; 2>/dev/null || true
    crashes_of[$name]=$(( ${crashes_of[$name]:-0} + found ))
    # fuzz/run.sh's verdict up to its first comma, e.g. "FAILED (exit 77)"; the rest is in the output.
    crash_text_of[$name]="${result%%,*}; output ${out_of[$name]#"$work"/}, inputs in artifacts/$name/"
  fi
  log "$name: run ${runs_of[$name]} done: ${executions} executions, ${rate} exec/s, cov ${cov} ft ${ft}, ${result}"
}

reap() {
  local still=() name
  for name in "${running[@]}"; do
    if kill -0 "${pid_of[$name]}" 2>/dev/null; then still+=("$name"); else finish "$name"; fi
  done
  running=("${still[@]}")
}

# run_round NAME...: every target named for seconds_of[NAME], BENCH_FUZZ_JOBS at a time.
run_round() {
  local name s i
  for name in "$@"; do
    while [ ${#running[@]} -ge "$jobs" ]; do sleep 1; reap; done
    s=${seconds_of[$name]}
    log "$name: $s s"
    started_of[$name]=$EPOCHREALTIME
    out_of[$name]=$work/$name.run$(( ${runs_of[$name]:-0} + 1 )).out
    timeout $((s + 900)) bash fuzz/run.sh "$s" "$name" >"${out_of[$name]}" 2>&1 &
    pid_of[$name]=$!
    children+=("$!")
    running+=("$name")
    for ((i = 0; i < 1800; i++)); do
      past_build "${out_of[$name]}" "${pid_of[$name]}" && break
      sleep 0.5
    done
  done
  while [ ${#running[@]} -gt 0 ]; do sleep 1; reap; done
}

run_round "${order[@]}"
# Rates fall as a corpus grows and when both cores are busy: a target that
# ended below the goal runs again for the rest, at the rate of its last run,
# while its seconds stay within the cap.
for ((round = 2; round <= rounds; round++)); do
  plan=()
  for name in "${names[@]}"; do
    [ "${crashes_of[$name]:-0}" = 0 ] || continue
    [ "${total_exec[$name]:-0}" -lt "$goal" ] || continue
    left=$((max_seconds - ${total_seconds[$name]:-0}))
    [ "$left" -ge "$calibrate" ] || continue
    seconds_of[$name]=$(awk -v g="$((goal - ${total_exec[$name]:-0}))" -v r="${last_rate[$name]:-0}" -v m="$margin" \
        -v lo="$calibrate" -v hi="$left" 'BEGIN {
        s = (r + 0 > 0) ? g / r * m : hi
        s = (s == int(s)) ? s : int(s) + 1
        if (s < lo) s = lo
        if (s > hi) s = hi
        print s }')
    plan+=("${seconds_of[$name]} $name")
  done
  [ ${#plan[@]} -gt 0 ] || break
  mapfile -t order < <(printf '%s\n' "${plan[@]}" | sort -rn | cut -d' ' -f2)
  log "round $round: ${order[*]}"
  run_round "${order[@]}"
done

# ---------------------------------------------------------------- table
below=0
crashed=0
for name in "${names[@]}"; do
  executions=${total_exec[$name]:-0}
  exec_text=$executions
  if [ "$executions" -lt "$goal" ]; then
    below=$((below + 1))
    exec_text="$executions (below $goal)"
  fi
  if [ "${runs_of[$name]:-0}" -gt 1 ]; then exec_text+=" in ${runs_of[$name]} runs"; fi
  rate=$(awk -v n="$executions" -v s="${total_seconds[$name]:-0}" 'BEGIN {printf "%.0f", (s > 0 ? n / s : 0)}')
  crash_text=${crashes_of[$name]:-0}
  if [ "$crash_text" != 0 ]; then
    crashed=$((crashed + 1))
    crash_text+=": ${crash_text_of[$name]}"
  fi
  echo "| $name | $exec_text | ${total_seconds[$name]:-0} (wall ${total_wall[$name]:-0}) | $rate | ${best_cov[$name]:--} / ${best_ft[$name]:--} | $crash_text |"
done

note="${#names[@]} targets"
if [ "$below" = 0 ]; then note+=", each past $goal executions"; else note+=", $below of them below $goal executions (capped at $max_seconds s)"; fi
if [ "$crashed" = 0 ]; then note+="; no crash, timeout or lack of memory."; else note+="; $crashed with a crash, timeout or lack of memory."; fi
echo "$note" >"$work/note.txt"
log "$note"
