#!/usr/bin/env bash
# The benchmark of Quellmere, in one run:
#   1. the database's ceiling for the per-uplink work (quellmere-bench-db):
#      new connection per uplink, one kept connection, one connection with
#      many uplinks per transaction; on a fresh table and on tables pre-filled
#      with 1,000 / 10,000 / 100,000 devices;
#   2. the real quellmere driven by quellmere-gwsim: a closed loop, and
#      open-loop rates from 10 gateways for a fixed time each;
#   3. the closed loop again on the pre-filled tables;
#   4. the decoding path per datagram (Google Benchmark).
# Prints the tables and writes them to bench/RESULTS.md. The private MariaDB
# (build/bench-db, loopback only) and every quellmere started here are stopped
# however the run ends. Every wait below is bounded in count and time.
#
# Tunable through the environment (defaults in brackets): BENCH_DB_PORT
# [13091], BENCH_CLOSED_SECONDS [10], BENCH_OPEN_SECONDS [8], BENCH_RATES
# ["200 500 1000 2000 5000"], BENCH_PREFILLS ["1000 10000 100000"],
# BENCH_CEILING_SECONDS [5], BENCH_CEILING_UPLINKS [5000], BENCH_DECODE_MIN_TIME [0.5].
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

db_port=${BENCH_DB_PORT:-13091}
closed_seconds=${BENCH_CLOSED_SECONDS:-10}
open_seconds=${BENCH_OPEN_SECONDS:-8}
rates=${BENCH_RATES:-"200 500 1000 2000 5000"}
prefills=${BENCH_PREFILLS:-"1000 10000 100000"}
ceiling_seconds=${BENCH_CEILING_SECONDS:-5}
ceiling_uplinks=${BENCH_CEILING_UPLINKS:-5000}
decode_min_time=${BENCH_DECODE_MIN_TIME:-0.5}
gateways=10
devices=100
lockfile=/tmp/quellmere-udp1700.lock

log() { echo "bench: $*" >&2; }
die() { log "$*"; exit 1; }

# ---------------------------------------------------------------- build
bash tools/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUELLMERE_TESTS=OFF -DQUELLMERE_BENCH=ON >/dev/null
cmake --build build/bench -j2 --target quellmere quellmere-gwsim quellmere-bench-db quellmere-bench-decode >/dev/null
# shellcheck disable=SC1091
source build/bench/bench/paths.sh
[ -n "${gwsim:-}" ] && [ -x "$gwsim" ] || die "quellmere-gwsim was not built"

work=$root/build/bench/run
rm -rf "$work"
mkdir -p "$work"

# ---------------------------------------------------------------- database
dbdir=$root/build/bench-db
qpid=
cleanup() {
  if [ -n "$qpid" ]; then kill "$qpid" 2>/dev/null || true; wait "$qpid" 2>/dev/null || true; fi
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" || true
}
trap cleanup EXIT
bash tools/mariadb-private.sh stop "$dbdir" || true
bash tools/mariadb-private.sh start "$dbdir" "$db_port" >/dev/null
db_name=quellmere_bench
db_user=quellmere_bench
db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
bash tools/mariadb-private.sh sql "$dbdir" -e "
  CREATE DATABASE IF NOT EXISTS $db_name;
  CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
  ALTER USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
  GRANT ALL PRIVILEGES ON $db_name.* TO '$db_user'@'127.0.0.1';"
sql() { bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B "$db_name" -e "$1"; }
db_args=(--host 127.0.0.1 --port "$db_port" --user "$db_user" --password "$db_password" --dbname "$db_name")

# ---------------------------------------------------------------- lock
# UDP port 1700 is shared by everyone on this machine: the whole measuring
# part holds the lock that every run of quellmere takes (waiting up to 30 min).
exec 9>"$lockfile"
log "waiting for $lockfile"
flock -w 1800 9 || die "could not take $lockfile"

cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
cores=$(nproc)
mem_gib=$(awk '/^MemTotal/ {printf "%.1f", $2 / 1048576}' /proc/meminfo)
mariadb_version=$(sql "SELECT VERSION();")
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# Share of the machine's CPU time that was busy over 2 s while nothing of this
# run was working (idle private server aside): other programs' load.
cpu_busy() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6}' /proc/stat; }
busy_share() {
  local busy0 idle0 busy1 idle1
  read -r busy0 idle0 <<<"$(cpu_busy)"
  sleep 2
  read -r busy1 idle1 <<<"$(cpu_busy)"
  awk -v b="$((busy1 - busy0))" -v i="$((idle1 - idle0))" 'BEGIN {printf "%.0f", (b + i > 0) ? 100 * b / (b + i) : 0}'
}
busy_before=$(busy_share)

# ---------------------------------------------------------------- 1. ceilings
declare -A ceil_new ceil_kept ceil_batch
ceiling_rows=""
# measure_ceiling PREFILL: the three modes on a table of PREFILL synthetic
# devices; rates into ceil_*, a table row into ceiling_rows.
measure_ceiling() {
  local prefill=$1 out row mode line rate n errors stored note
  log "database ceiling, $prefill pre-filled devices"
  out=$("$bench_db" "${db_args[@]}" --devices "$devices" --uplinks "$ceiling_uplinks" \
          --max-seconds "$ceiling_seconds" --prefill "$prefill") || die "quellmere-bench-db failed: $out"
  row="| $prefill |"
  for mode in new kept batch; do
    line=$(grep " mode=$mode " <<<"$out")
    rate=$(sed -E 's/.* per_s=([0-9.]+).*/\1/' <<<"$line")
    n=$(sed -E 's/.* uplinks=([0-9]+).*/\1/' <<<"$line")
    errors=$(sed -E 's/.* errors=([0-9]+).*/\1/' <<<"$line")
    case $mode in
      new) ceil_new[$prefill]=$rate ;;
      kept) ceil_kept[$prefill]=$rate ;;
      batch) ceil_batch[$prefill]=$rate ;;
    esac
    stored=$(sed -E 's/.* stored=(-?[0-9]+).*/\1/' <<<"$line")
    note=""
    [ "$errors" = 0 ] || note+=", $errors failed"
    [ "$stored" = "$n" ] || note+=", $stored stored"
    row+=" $rate ($n$note) |"
  done
  ceiling_rows+="$row"$'\n'
}

# ---------------------------------------------------------------- 2./3. quellmere
udp1700_bound() { awk 'NR > 1 && $2 ~ /:06A4$/ {found = 1} END {exit !found}' /proc/net/udp; }
counter_sum() { sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;"; }
kv() { sed -n "s/^$1=//p" "$2" | tail -n 1; }

# activity_sampler PID FILE: writes to FILE the time of the latest change of
# the process's count of voluntary context switches (it blocks at least once
# per datagram and per statement, and not at all while it waits idle for a
# datagram), until FILE.stop exists; at most 6000 samples 50 ms apart.
activity_sampler() {
  local pid=$1 out=$2 last="" value key count i
  for ((i = 0; i < 6000; i++)); do
    [ -e "$out.stop" ] && break
    count=""
    while read -r key value; do
      if [ "$key" = "voluntary_ctxt_switches:" ]; then count=$value; fi
    done <"/proc/$pid/status" || break
    if [ "$count" != "$last" ]; then last=$count; echo "$EPOCHREALTIME" >"$out"; fi
    sleep 0.05
  done
}

run_index=0
result_rows=""
# run_quellmere LABEL PREFILL SECONDS GWSIM-ARGS...: fresh table with PREFILL
# synthetic devices, a fresh quellmere, one gwsim run of SECONDS on a device set
# of its own, then the figures of that run appended to result_rows.
run_quellmere() {
  local label=$1 prefill=$2 seconds=$3
  shift 3
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index: $label, $prefill pre-filled devices"
  "$bench_db" "${db_args[@]}" --prefill "$prefill" --prefill-only >/dev/null
  cat >"$dir/config.ini" <<EOF
[Database]
host = 127.0.0.1
port = $db_port
user = $db_user
password = $db_password
dbname = $db_name

[Application]
loglevel = 1
EOF
  udp1700_bound && die "UDP port 1700 is taken by another program although $lockfile is held"
  (cd "$dir" && exec "$quellmere" </dev/null >"$dir/quellmere.log" 2>&1 9>&-) &
  qpid=$!
  local i
  for i in $(seq 1 100); do
    udp1700_bound && break
    kill -0 "$qpid" 2>/dev/null || die "quellmere ended at start: $(cat "$dir/quellmere.log")"
    sleep 0.1
  done
  udp1700_bound || die "quellmere did not bind UDP port 1700"

  local sum0 cpu0 t0 t_end t_last sum prev stable
  sum0=$(counter_sum)
  cpu0=$(awk '{print $14 + $15}' "/proc/$qpid/stat")
  activity_sampler "$qpid" "$dir/last_activity" &
  local spid=$!
  t0=$EPOCHREALTIME
  local status=0
  # The simulator shares the machine's cores: its own CPU time is kept too.
  {
    TIMEFORMAT='%3U %3S'
    time "$gwsim" --gateways "$gateways" --devices "$devices" --device-offset $((run_index * 1000)) \
      --seed "$run_index" --timeout-ms 5000 --duration "$seconds" --kv "$@" >"$dir/gwsim.out" 2>&1 9>&- \
      || status=$?
  } 2>"$dir/gwsim.time"
  t_end=$EPOCHREALTIME
  [ "$status" -le 1 ] || die "quellmere-gwsim failed: $(cat "$dir/gwsim.out")"
  # Drain: quellmere may still work through its socket queue; the run ends
  # when the stored count has not changed for 1 s (at most 120 s). The end of
  # the storing is quellmere's last activity (the simulator may still have
  # waited for missing answers after it).
  prev=$(counter_sum)
  stable=0
  for i in $(seq 1 480); do
    sleep 0.25
    sum=$(counter_sum)
    if [ "$sum" != "$prev" ]; then prev=$sum; stable=0; else stable=$((stable + 1)); fi
    [ "$stable" -ge 4 ] && break
  done
  touch "$dir/last_activity.stop"
  wait "$spid" || true
  t_last=$(cat "$dir/last_activity" 2>/dev/null || echo "$t_end")
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$dir/quellmere.log")"
  local cpu1 hwm
  cpu1=$(awk '{print $14 + $15}' "/proc/$qpid/stat")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$qpid/status")
  kill "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  qpid=

  local sent stored lost errors
  sent=$(kv sent_uplinks "$dir/gwsim.out")
  stored=$((prev - sum0))
  lost=$((sent - stored))
  errors=$(grep -ci 'error' "$dir/quellmere.log" || true)
  result_rows+=$(awk -v label="$label" -v prefill="$prefill" -v sent="$sent" -v stored="$stored" -v lost="$lost" \
    -v t0="$t0" -v tl="$t_last" -v cn="${ceil_new[$prefill]}" -v ck="${ceil_kept[$prefill]}" \
    -v p50="$(kv latency_p50_us "$dir/gwsim.out")" -v p99="$(kv latency_p99_us "$dir/gwsim.out")" \
    -v pmax="$(kv latency_max_us "$dir/gwsim.out")" -v missing="$(kv missing "$dir/gwsim.out")" \
    -v seconds="$seconds" -v wrong="$(kv wrong "$dir/gwsim.out")" -v cpu="$((cpu1 - cpu0))" -v tck="$(getconf CLK_TCK)" \
    -v hwm="$hwm" -v errors="$errors" -v simcpu="$(awk '{print $1 + $2}' "$dir/gwsim.time")" 'BEGIN {
      secs = tl - t0; rate = secs > 0 ? stored / secs : 0
      cpu_us = stored > 0 ? cpu / tck * 1e6 / stored : 0
      printf "| %s | %d | %d | %.0f | %d | %d (%.1f%%) | %.1f | %.2f | %.2f | %.1f / %.1f / %.1f | %d / %d | %.0f | %.1f | %d | %.0f |\n",
        label, prefill, sent, sent / seconds, stored, lost, (sent > 0 ? 100 * lost / sent : 0), rate,
        (cn > 0 ? rate / cn : 0), (ck > 0 ? rate / ck : 0),
        p50 / 1000, p99 / 1000, pmax / 1000, missing, wrong, cpu_us, hwm / 1024, errors, 100 * simcpu / seconds }')$'\n'
}

# Each ceiling is measured right before the runs it is compared with, so that
# both see the same conditions on the machine.
measure_ceiling 0
run_quellmere "closed loop" 0 "$closed_seconds" --rate 0
for rate in $rates; do
  run_quellmere "open loop $rate/s" 0 "$open_seconds" --rate "$rate"
done
for prefill in $prefills; do
  measure_ceiling "$prefill"
  run_quellmere "closed loop" "$prefill" "$closed_seconds" --rate 0
done

# ---------------------------------------------------------------- 4. decoding
log "decoding path microbenchmark"
"$bench_decode" --benchmark_min_time="$decode_min_time" --benchmark_format=csv \
  >"$work/decode.csv" 2>"$work/decode.err" || die "quellmere-bench-decode failed: $(cat "$work/decode.err")"
decode_rows=$(awk -F, '/^"BM_/ {
    gsub(/"/, "", $1); split($1, part, "/"); n = part[2] + 0
    name = part[1]
    if (name == "BM_MessageType") name = "message type (lorawanMessageType)"
    else if (name == "BM_GatewayRxData") name = "receive metadata (gatewayRxData)"
    else if (name == "BM_UplinkMessage") name = "frame decoding (lorawanUplinkMessage)"
    else if (name == "BM_GetNetId") name = "operator lookup (getNetId)"
    else if (name == "BM_WholePath") name = "whole path: split, then all four per entry"
    err = ($9 == "true") ? " skipped: " $10 : ""
    printf "| %s | %d | %.0f | %.0f |%s\n", name, n, $4, (n > 0 ? $4 / n : 0), err }' "$work/decode.csv")

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
busy_after=$(busy_share)
flock -u 9

# ---------------------------------------------------------------- report
report=$(cat <<EOF
# Quellmere benchmark results

Machine: $cpu_model, $cores cores, $mem_gib GiB memory; MariaDB $mariadb_version (private server on loopback,
default settings of tools/mariadb-private.sh); run of $started. Load average (1/5/15 min) when the
measurements began: $load_start; at their end: $load_end. CPU busy with other programs in the 2 s
before the measurements: $busy_before %; in the 2 s after them: $busy_after %.

Command: \`bash bench/run.sh\`

## Database ceiling for the per-uplink work

Uplinks per second (uplinks done; each one found stored by the packet counters unless noted) that MariaDB sustains for the program's statements (existence query,
then update or insert of \`devicelog\`), $devices devices, every uplink with a new FCnt, at most
$ceiling_uplinks uplinks or $ceiling_seconds s per mode, on a fresh table holding the pre-filled devices;
each row measured right before the quellmere runs on the same table size.

| pre-filled devices | new connection per uplink | one kept connection | one connection, 100 uplinks per transaction |
| ---: | ---: | ---: | ---: |
$ceiling_rows
## Quellmere end to end

quellmere-gwsim, $gateways gateways, $devices devices of their own per run, one uplink per PUSH_DATA;
closed loop (each gateway sends its next datagram when the last one is answered) for $closed_seconds s,
open loop for $open_seconds s per rate; sent/s = uplinks sent / run length. Stored is read from the
table (sum of packet_counter; every frame carries a new FCnt) after quellmere has drained its socket
queue; stored/s divides it by the time from the simulator's start to quellmere's last activity (last change
of its voluntary context switch count, sampled every 50 ms).
Ratios: stored/s over the ceiling of the same table size (new connection per uplink is the like-for-like
one; kept connection shown too). Latency: time until the gateway gets its acknowledgement, answers
later than 5 s count as missing. CPU: user + system time of quellmere per stored uplink. Peak memory:
VmHWM of that run's quellmere process. Error lines: lines quellmere logged at log level 1 (errors only).
Simulator CPU: user + system time of quellmere-gwsim over the run length (it runs on the same 2 cores).

| run | pre-filled devices | uplinks sent | sent/s | stored | lost | stored/s | vs new-conn ceiling | vs kept-conn ceiling | answer latency p50 / p99 / max (ms) | answers missing / wrong | CPU µs per uplink | peak memory (MiB) | quellmere error lines | simulator CPU (% of a core) |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
$result_rows
## Decoding path per datagram

Google Benchmark (Debian's libbenchmark), CPU time. One PUSH_DATA with 1 or 8 complete rxpk entries; the
eight-entry one is split and each entry decoded as its own single-entry datagram, as the program does.
The four single steps are timed on the single-entry datagrams (for eight entries: over the eight
datagrams built from the entries, splitting not included); the whole path includes the splitting and
the building of each entry's datagram. Debian's library prints a warning that it was built as DEBUG
(without NDEBUG); the timed code is this project's, compiled as Release.

| benchmark | entries | ns per datagram | ns per entry |
| --- | ---: | ---: | ---: |
$decode_rows

## Reading the figures

- Quellmere acknowledges a datagram before it handles it, but it handles datagrams one after the other,
  so a datagram's answer waits for the database work of every datagram queued before it: in the closed
  loop the answer latency is about (gateways x time per uplink), and the pace is the storing pace.
- Above the storing pace (open loop), datagrams pile up in the kernel's receive queue of UDP port 1700;
  once it is full, further datagrams are dropped unread: they get no answer and are lost. The
  simulator runs on the same cores: the more CPU it needs (last column), the less is left for
  quellmere and MariaDB.
- Every statement commits on its own (autocommit), so the server writes its log at every commit; the
  transaction mode shows what grouping commits would give. \`device_addr\` has no index, so the existence
  query and the update read the whole table: the pre-filled rows lower every ceiling alike.
- Figures measured while other programs used the CPU (see the machine line above) are lower and noisier.
EOF
)
echo "$report"
echo "$report" >"$root/bench/RESULTS.md"
log "written to bench/RESULTS.md"
