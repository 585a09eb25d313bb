#!/usr/bin/env bash
# The benchmark of Quellmere, in one run:
#   1. the database's ceiling for the program's per-uplink work (quellmere-bench-db):
#      batches of 1,000 uplinks through storeUplinkBatch on one kept connection,
#      with the device index, on tables pre-filled with 0 / 100,000 / 1,000,000
#      devices; the per-uplink statements on the empty table for comparison; the
#      time to pre-fill 1,000,000 devices with the index created before or after;
#   2. quellmere end to end: 10 simulated gateways (quellmere-gwsim), open loop
#      at 5,000 uplinks/s for 60 s on each of those table sizes, with the
#      loopback round trip of an acknowledge-only responder at the same rate;
#   3. a ramp of offered rates (10 s each, 100,000 devices pre-filled) and the
#      highest rate without loss;
#   4. quellmere's storing pace against that ceiling, with nothing else at work:
#      a backlog of 200,000 uplinks answered and journalled while quellmere's
#      account is locked, then stored once it is unlocked, timed by the position
#      quellmere commits, on each table size; and, live, 60,000 uplinks/s in
#      PUSH_DATA of 8 entries for 10 s (100,000 devices pre-filled);
#   5. the answer latency while the database hangs (SIGSTOP) and while it is
#      down (stopped), 20 s each, and what is stored once it is back;
#   6. the answer latency right after one 64 KiB PUSH_DATA of ~2,000 entries;
#   7. the decoding path per datagram (Google Benchmark);
#   8. relay mode: the round trip gateway -> quellmere -> network server ->
#      quellmere -> gateway against the direct one (quellmere-bench-ack as the
#      server), loss in both directions, and 1,000 gateways relayed at once
#      with quellmere's memory per gateway.
#   9. faults with the journal (bench/journal.sh): the database stopped for 60 s
#      and hanging for 30 s, quellmere stopped (SIGTERM) and killed (SIGKILL)
#      amid a stream of 1,000 uplinks/s and started again, the database hanging
#      while quellmere stores a backlog: what is acknowledged, stored, lost and
#      stored twice, and the answers meanwhile;
#  10. every libFuzzer target of fuzz/run.sh for 10 million executions or more
#      (bench/fuzz.sh), when fuzz/run.sh exists;
#  11. the gateway link at 5,000 uplinks/s without [HTTP], with it, and with
#      Prometheus scraping every second while clients hammer /metrics and send
#      hostile requests (bench/http.sh).
#  12. the storing pace with [History] off and on, and the history's tables
#      after a simulated month: their size and the answer time of the
#      README's questions (bench/history.sh).
#  14. the dashboard on a month of 1,000,000 devices and 1,000 gateways at
#      5,000 uplinks/s: each API call's answer time and the overview's load
#      time in Chromium while it is open, and the gateway link and the storing
#      pace with the dashboard open against closed (bench/dashboard.sh).
#  15. /health's answer time and the gateway link while 100 slow HTTP clients
#      from two addresses hold connections, against the same run without them
#      (bench/slowhttp.sh).
#  16. a flood of PULL_DATA from new gateway EUIs beside ordinary traffic: the
#      answers' latency and share with it and without it, for this tree and
#      a baseline program (bench/flood.sh).
#  17. the dashboard at 100,000 gateways and ten million devices: each API
#      call's answer time and memory, and the page in Chromium (bench/scale.sh).
# Prints the tables and writes them to BENCH_RESULTS (bench/RESULTS.md).
#
# UDP port 1700 is one per machine: run this inside a network namespace of its
# own when others may use the port, e.g.
#   unshare -n bash -c 'ip link set lo up; bash bench/run.sh'
# The private MariaDB (build/bench-db, 127.0.0.1 only) and every process started
# here are stopped however the run ends. Every wait is bounded in time.
#
# Tunable through the environment (defaults in brackets):
#   BENCH_DB_PORT [13091]            BENCH_LOGLEVEL [2]           BENCH_GATEWAYS [10]
#   BENCH_DEVICES [5000]             simulated devices per run, distinct from the pre-filled ones
#   BENCH_PREFILLS ["0 100000 1000000"]      table sizes of parts 1, 2 and 4 (backlog)
#   BENCH_RATE [5000]  BENCH_SECONDS [60]    part 2
#   BENCH_RTT_SECONDS [5]                    responder run before each run of part 2
#   BENCH_RAMP_RATES ["2000 5000 10000 20000 30000"]  BENCH_RAMP_SECONDS [10]
#   BENCH_RAMP_PREFILL [100000]              table size of part 3, of part 4's live run and of part 6
#   BENCH_PACE_UPLINKS [200000]  BENCH_PACE_RATE [20000]   part 4: the backlog, and the rate it is sent at
#   BENCH_PACE_LIVE_RATE [60000]  BENCH_PACE_LIVE_SECONDS [10]  BENCH_PACE_BUNDLE [8]   part 4, live
#   BENCH_BASELINE_BUILD [none]   part 4 against another commit, in the same run: a build folder of it,
#        configured with -DQUELLMERE_BENCH=ON with quellmere, quellmere-gwsim and quellmere-bench-db built
#        (e.g. git archive COMMIT | tar -x -C DIR; cmake -S DIR -B DIR/build/bench -DCMAKE_BUILD_TYPE=Release
#        -DQUELLMERE_TESTS=OFF -DQUELLMERE_BENCH=ON; its bench/paths.sh names them). Each table size's
#        backlog is then stored by the baseline and by this tree in turns, baseline first and last
#        (baseline, this, baseline, ..., BENCH_BASELINE_ROUNDS [2] runs of this tree), each run with its own
#        build's programs (the ceiling right before, the fill, quellmere, the simulator), with a table of
#        mean this tree over mean baseline and each run of this tree over its two neighbours; no live run
#   BENCH_FAULT_RATE [1000]  BENCH_FAULT_SECONDS [20]  BENCH_FAULT_PREFILL [100000]
#   BENCH_BIG_RATE [2000]    BENCH_BIG_STREAM_SECONDS [4]
#   BENCH_CEILING_SECONDS [10]  BENCH_CEILING_UPLINKS [200000]
#   BENCH_DRAIN_MAX [120]    seconds to wait at most for the storing to end after a run
#   BENCH_DECODE_MIN_TIME [0.5]
#   BENCH_RELAY_RATE [5000]  BENCH_RELAY_SECONDS [10]  BENCH_RELAY_GATEWAYS [1000]  BENCH_RELAY_MANY_RATE [5000]
#   BENCH_JOURNAL_* (bench/journal.sh)   BENCH_FUZZ_* (bench/fuzz.sh)   BENCH_HTTP_* (bench/http.sh)
#   BENCH_HISTORY_* (bench/history.sh)   BENCH_DASHBOARD_* (bench/dashboard.sh)   BENCH_SLOWHTTP_* (bench/slowhttp.sh)
#   BENCH_FLOOD_* (bench/flood.sh)   BENCH_SCALE_* (bench/scale.sh)
#   BENCH_PARTS ["ceiling e2e ramp pace fault big decode relay journal http history dashboard slowhttp flood scale fuzz"]   the parts to run
#   BENCH_RESULTS [bench/RESULTS.md]   where the tables are written
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

db_port=${BENCH_DB_PORT:-13091}
loglevel=${BENCH_LOGLEVEL:-2}
gateways=${BENCH_GATEWAYS:-10}
devices=${BENCH_DEVICES:-5000}
prefills=${BENCH_PREFILLS:-"0 100000 1000000"}
e2e_rate=${BENCH_RATE:-5000}
e2e_seconds=${BENCH_SECONDS:-60}
rtt_seconds=${BENCH_RTT_SECONDS:-5}
ramp_rates=${BENCH_RAMP_RATES:-"2000 5000 10000 20000 30000"}
ramp_seconds=${BENCH_RAMP_SECONDS:-10}
ramp_prefill=${BENCH_RAMP_PREFILL:-100000}
pace_uplinks=${BENCH_PACE_UPLINKS:-200000}
pace_rate=${BENCH_PACE_RATE:-20000}
pace_live_rate=${BENCH_PACE_LIVE_RATE:-60000}
pace_live_seconds=${BENCH_PACE_LIVE_SECONDS:-10}
pace_bundle=${BENCH_PACE_BUNDLE:-8}
baseline_build=${BENCH_BASELINE_BUILD:-}
baseline_rounds=${BENCH_BASELINE_ROUNDS:-2}
fault_rate=${BENCH_FAULT_RATE:-1000}
fault_seconds=${BENCH_FAULT_SECONDS:-20}
fault_prefill=${BENCH_FAULT_PREFILL:-100000}
big_rate=${BENCH_BIG_RATE:-2000}
big_stream_seconds=${BENCH_BIG_STREAM_SECONDS:-4}
ceiling_seconds=${BENCH_CEILING_SECONDS:-10}
ceiling_uplinks=${BENCH_CEILING_UPLINKS:-200000}
drain_max=${BENCH_DRAIN_MAX:-120}
decode_min_time=${BENCH_DECODE_MIN_TIME:-0.5}
relay_rate=${BENCH_RELAY_RATE:-5000}
relay_seconds=${BENCH_RELAY_SECONDS:-10}
relay_many=${BENCH_RELAY_GATEWAYS:-1000}
relay_many_rate=${BENCH_RELAY_MANY_RATE:-5000}
parts=" ${BENCH_PARTS:-ceiling e2e ramp pace fault big decode relay journal http history dashboard slowhttp flood scale fuzz} "
results=${BENCH_RESULTS:-$root/bench/RESULTS.md}
lockfile=/tmp/quellmere-udp1700.lock
ack_port=1701
answer_timeout_ms=5000
# Seconds of normal traffic before and after a database fault.
fault_lead=5
fault_tail=10
# One PUSH_DATA of minimal entries: 12 header bytes + {"rxpk":[ + N entries of
# 31 bytes with N - 1 commas + ]} = 22 + 32 N bytes; N = 2030 gives 64,982.
big_entries=2030

log() { echo "bench: $*" >&2; }
die() { log "$*"; exit 1; }
has_part() { [[ "$parts" == *" $1 "* ]]; }

# ---------------------------------------------------------------- build
bash tools/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUELLMERE_TESTS=OFF -DQUELLMERE_BENCH=ON >/dev/null
cmake --build build/bench -j2 --target quellmere quellmere-gwsim quellmere-bench-db quellmere-bench-decode \
  quellmere-bench-ack quellmere-bench-metrics quellmere-bench-history quellmere-slowhttp quellmere-bench-flood \
  quellmere-bench-devices >/dev/null
# shellcheck disable=SC1091
source build/bench/bench/paths.sh
[ -n "${gwsim:-}" ] && [ -x "$gwsim" ] || die "quellmere-gwsim was not built"
# The baseline's programs (BENCH_BASELINE_BUILD), as base_quellmere, base_bench_db, base_gwsim.
if [ -n "$baseline_build" ]; then
  [ -f "$baseline_build/bench/paths.sh" ] || die "no bench/paths.sh in $baseline_build (configured with -DQUELLMERE_BENCH=ON?)"
  eval "$(sed -nE 's/^(quellmere|bench_db|gwsim)=/base_\1=/p' "$baseline_build/bench/paths.sh")"
  for p in "${base_quellmere:-}" "${base_bench_db:-}" "${base_gwsim:-}"; do
    [ -n "$p" ] && [ -x "$p" ] || die "the baseline's quellmere, quellmere-bench-db and quellmere-gwsim are not all built in $baseline_build"
  done
fi

work=$root/build/bench/run
rm -rf "$work"
mkdir -p "$work"
bench_start=$EPOCHREALTIME

# ---------------------------------------------------------------- clean-up
dbdir=$root/build/bench-db
qpid=
bg_pids=()
# kill_tree PID: ends PID and, first, every process it started (by id, from /proc).
kill_tree() {
  local child
  for child in $(cat "/proc/$1/task/"*/children 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${bg_pids[@]}"; do kill_tree "$pid"; done
  if [ -n "$qpid" ]; then kill "$qpid" 2>/dev/null || true; wait "$qpid" 2>/dev/null || true; fi
  # A server left stopped by the hang test would never end on a plain kill.
  if [ -f "$dbdir/mariadb.pid" ]; then kill -CONT "$(cat "$dbdir/mariadb.pid")" 2>/dev/null || true; fi
  for pid in "${bg_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- database
bash tools/mariadb-private.sh stop "$dbdir" || true
bash tools/mariadb-private.sh start "$dbdir" "$db_port" >/dev/null
db_name=quellmere_bench
db_user=quellmere_bench
db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
bash tools/mariadb-private.sh sql "$dbdir" -e "
  CREATE DATABASE IF NOT EXISTS $db_name;
  CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
  ALTER USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password' ACCOUNT UNLOCK;
  GRANT ALL PRIVILEGES ON $db_name.* TO '$db_user'@'127.0.0.1';"
sql() { timeout 120 bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B "$db_name" -e "$1"; }
db_pid() { cat "$dbdir/mariadb.pid"; }
db_args=(--host 127.0.0.1 --port "$db_port" --user "$db_user" --password "$db_password" --dbname "$db_name")
# wait_purged: waits (at most 120 s) until InnoDB has purged what earlier runs
# left to purge (its history list), so that a timed run does not share the
# server with that work; prints the history list length found first and last.
wait_purged() {
  local i n first=""
  for ((i = 0; i < 240; i++)); do
    n=$(sql "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'INNODB_HISTORY_LIST_LENGTH';")
    first=${first:-$n}
    if [ "${n:-0}" -lt 1000 ]; then break; fi
    sleep 0.5
  done
  echo "$first $n"
}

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
buffer_pool_mib=$(sql "SELECT @@innodb_buffer_pool_size / 1048576;" | cut -d. -f1)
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

# ---------------------------------------------------------------- helpers
clk_tck=$(getconf CLK_TCK)
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
kv() { sed -n "s/^$1=//p" "$2" | tail -n 1; }
# CPU time (user + system) of a process or thread in clock ticks, from its stat file.
cpu_ticks() {
  local s
  s=$(<"$1") || { echo 0; return; }
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  echo $(( ${12} + ${13} ))
}
# quellmere's CPU ticks: "all receive-thread" (the main thread runs the
# receive loop; the others are the writer).
quellmere_ticks() { echo "$(cpu_ticks "/proc/$1/stat") $(cpu_ticks "/proc/$1/task/$1/stat")"; }
# Its context switches (voluntary + not), "all receive-thread": a thread
# switches when it waits (for a datagram, the queue, the server) and when
# it is pre-empted.
quellmere_switches() {
  awk -v main="/proc/$1/task/$1/status" '/^(non)?voluntary_ctxt_switches:/ {all += $2; if (FILENAME == main) rec += $2}
    END {print all + 0, rec + 0}' "/proc/$1/task/"*/status
}
# Sockets on UDP port 1700, IPv4 and IPv6 (quellmere listens on one dual-stack
# IPv6 socket where the host has IPv6, else on IPv4).
udp1700_sockets() { awk 'FNR > 1 && $2 ~ /:06A4$/' /proc/net/udp /proc/net/udp6 2>/dev/null || true; }
udp1700_bound() { udp1700_sockets | grep -q .; }
# Datagrams the kernel dropped on the sockets bound to UDP port 1700.
udp1700_drops() { udp1700_sockets | awk '{n += $NF} END {print n + 0}'; }
# p50 p99 max count of the numbers on standard input (nearest rank).
percentiles() {
  sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) {print "0 0 0 0"; exit}
    r50 = int(0.50 * NR + 0.999999); r99 = int(0.99 * NR + 0.999999)
    printf "%d %d %d %d\n", v[r50], v[r99], v[NR], NR }'
}
# Answer latencies (µs) of the answered datagrams of a gwsim latency log sent
# in [FROM, TO) µs since the epoch (KIND: push, pull or any), as percentiles;
# then the count of those that got no answer.
window_latency() {
  local file=$1 from=$2 to=$3 kind=$4 stats missing
  stats=$(awk -v f="$from" -v t="$to" -v k="$kind" '!/^#/ && $1 >= f && $1 < t && (k == "any" || $3 == k) && $2 >= 0 {print $2}' "$file" | percentiles)
  missing=$(awk -v f="$from" -v t="$to" -v k="$kind" '!/^#/ && $1 >= f && $1 < t && (k == "any" || $3 == k) && $2 < 0 {n++} END {print n + 0}' "$file")
  echo "$stats $missing"
}
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }

# prefill N INDEX: fresh devicelog holding N synthetic devices; prints the seconds it took.
prefill() {
  local out
  out=$(timeout 600 "$bench_db" "${db_args[@]}" --prefill "$1" --index "$2" --prefill-only) \
    || die "pre-filling $1 devices failed: $out"
  sed -E 's/.* seconds=([0-9.]+).*/\1/' <<<"$out"
}

# start_quellmere DIR [LOG]: starts quellmere in DIR (stdout and stderr to
# DIR/LOG, quellmere.log by default) and waits until it listens on UDP port
# 1700; sets qpid and startup_s (seconds from its start until it listens:
# table check, index and journal).
start_quellmere() {
  local dir=$1 logfile=$1/${2:-quellmere.log} t0 i
  cat >"$dir/config.ini" <<EOF
[Database]
host = 127.0.0.1
port = $db_port
user = $db_user
password = $db_password
dbname = $db_name

[Application]
loglevel = $loglevel
EOF
  if [ -n "${relay_to:-}" ]; then printf '\n[Relay]\nhost = 127.0.0.1\nport = %s\n' "$relay_to" >>"$dir/config.ini"; fi
  if [ -n "${http_listen:-}" ]; then printf '\n[HTTP]\nlisten = %s\n' "$http_listen" >>"$dir/config.ini"; fi
  if [ -n "${quellmere_config_extra:-}" ]; then printf '\n%s\n' "$quellmere_config_extra" >>"$dir/config.ini"; fi
  if udp1700_bound; then die "UDP port 1700 is taken by another program although $lockfile is held"; fi
  t0=$EPOCHREALTIME
  (cd "$dir" && exec "$quellmere" </dev/null >"$logfile" 2>&1 9>&-) &
  qpid=$!
  for ((i = 0; i < 3000; i++)); do
    if udp1700_bound; then break; fi
    kill -0 "$qpid" 2>/dev/null || die "quellmere ended at start: $(tail -n 5 "$logfile")"
    sleep 0.1
  done
  udp1700_bound || die "quellmere did not listen on UDP port 1700 within 300 s"
  startup_s=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}')
}
stop_quellmere() {
  kill "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  qpid=
}

# run_gwsim OUT [ARGS...]: one simulator run, bounded; its figures in OUT.kv,
# CPU time (user system, s) in OUT.time. Status 0 or 1 (answers missing) pass.
run_gwsim() {
  local out=$1 status=0
  shift
  {
    TIMEFORMAT='%3U %3S'
    time timeout --signal=INT 3600 "$gwsim" --kv --timeout-ms "$answer_timeout_ms" "$@" >"$out.kv" 2>"$out.err" 9>&- \
      || status=$?
  } 2>"$out.time"
  [ "$status" -le 1 ] || die "quellmere-gwsim failed ($status): $(cat "$out.err")"
}

# Rows and uplinks of the devices a run sent (their rows come after row ID0).
# Transactions the server has committed since it started, and the pages it
# had to read from disk because the buffer pool did not hold them.
server_counters() {
  sql "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_commit', 'Innodb_buffer_pool_reads');" | sort | cut -f2 | tr '\n' ' '
}
# Size of devicelog, rows and index (MiB), as the server estimates it.
table_mib() {
  sql "SELECT ROUND((data_length + index_length) / 1048576) FROM information_schema.tables
       WHERE table_schema = '$db_name' AND table_name = 'devicelog';"
}
run_counts() { sql "SELECT COUNT(*), COALESCE(SUM(packet_counter), 0) FROM devicelog WHERE id > $1;"; }

# wait_stored ID0 EXPECTED: waits until the run's devices hold EXPECTED uplinks,
# or their count has not moved for 3 s, at most drain_max s. Prints the time
# (µs since the epoch) of the last change seen and the final count.
wait_stored() {
  local id0=$1 expected=$2 rows sum prev=-1 last i still=0
  last=$(now_us)
  for ((i = 0; i < drain_max * 5; i++)); do
    read -r rows sum <<<"$(run_counts "$id0")"
    if [ "$sum" != "$prev" ]; then prev=$sum; last=$(now_us); still=0; else still=$((still + 1)); fi
    if [ "$sum" -ge "$expected" ] || [ "$still" -ge 15 ]; then break; fi
    sleep 0.2
  done
  echo "$last $prev"
}

# check_devices EXPECT ID0: compares every device of a gwsim expectation file
# with its row: "exact short over missing" (stored packet_counter equal to,
# below or above the uplinks sent; no row).
check_devices() {
  local expect=$1 id0=$2
  {
    echo "CREATE TEMPORARY TABLE expected (device_addr CHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PRIMARY KEY,
            packet_counter INT NOT NULL);"
    awk 'BEGIN {n = 0} !/^#/ && NF >= 2 {
        printf "%s('\''%s'\'', %d)", (n % 1000 == 0 ? (n ? ";\nINSERT INTO expected VALUES " : "INSERT INTO expected VALUES ") : ", "), $1, $2; n++ }
      END {if (n) print ";"}' "$expect"
    echo "SELECT COALESCE(SUM(d.packet_counter = e.packet_counter), 0), COALESCE(SUM(d.packet_counter < e.packet_counter), 0),
            COALESCE(SUM(d.packet_counter > e.packet_counter), 0), COALESCE(SUM(d.id IS NULL), 0)
          FROM expected e LEFT JOIN devicelog d ON d.device_addr = e.device_addr AND d.id > $id0;"
  } | timeout 120 bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B "$db_name" | tr '\t' ' '
}

# Figures of quellmere's log: kernel drops it reported, uplinks the full queue dropped, error lines.
log_kernel_drops() { sed -n 's/.*UDP receive buffer full: .*(\([0-9]*\) in all).*/\1/p' "$1" | tail -n 1 | grep . || echo 0; }
log_queue_drops() { sed -n 's/.*Uplink queue full.*: \([0-9]*\) uplinks dropped so far.*/\1/p' "$1" | tail -n 1 | grep . || echo 0; }
log_error_lines() { grep -c -E 'Error|error|Failed' "$1" || true; }

# rtt_floor RATE SECONDS DIR: the simulator against the acknowledge-only
# responder on loopback, same gateways and rate; sets rtt to "p50 p99 max" of
# PUSH_ACK (µs).
rtt_floor() {
  local rate=$1 seconds=$2 dir=$3 apid
  "$bench_ack" --port "$ack_port" --seconds $((seconds + 30)) >"$dir/ack.out" 2>&1 &
  apid=$!
  bg_pids+=("$apid")
  sleep 0.2
  kill -0 "$apid" 2>/dev/null || die "quellmere-bench-ack did not start: $(cat "$dir/ack.out")"
  local t0 t1
  t0=$(cpu_ticks "/proc/$apid/stat")
  run_gwsim "$dir/rtt" --port "$ack_port" --gateways "$gateways" --devices "$devices" --rate "$rate" \
    --duration "$seconds" --seed 7 --latency-log "$dir/rtt.lat"
  t1=$(cpu_ticks "/proc/$apid/stat")
  rtt_cpu=$(awk -v t="$((t1 - t0))" -v n="$(kv sent_datagrams "$dir/rtt.kv")" -v tck="$clk_tck" \
    'BEGIN {printf "%.0f", (n > 0 ? t * 1e6 / tck / n : 0)}')
  kill "$apid" 2>/dev/null || true
  wait "$apid" 2>/dev/null || true
  rtt=$(awk '!/^#/ && $3 == "push" && $2 >= 0 {print $2}' "$dir/rtt.lat" | percentiles | cut -d' ' -f1-3)
}

# ---------------------------------------------------------------- 1. ceilings
declare -A ceil_rate
ceiling_rows=""
prefill_rows=""
if has_part ceiling; then
  # The fill of the biggest table, with the index made before and after it.
  biggest=0
  for p in $prefills; do
    if [ "$p" -gt "$biggest" ]; then biggest=$p; fi
  done
  if [ "$biggest" -gt 0 ]; then
    for when in before after; do
      log "pre-filling $biggest devices, index $when the fill"
      out=$(timeout 600 "$bench_db" "${db_args[@]}" --prefill "$biggest" --index "$when" --prefill-only) \
        || die "pre-filling failed: $out"
      prefill_rows+="| $biggest | $when | $(sed -E 's/.* seconds=([0-9.]+).*/\1/' <<<"$out") | $(sed -E 's/.* index_seconds=([0-9.]+).*/\1/' <<<"$out") |"$'\n'
    done
  fi
  for p in $prefills; do
    modes=pipeline
    if [ "$p" = 0 ]; then modes=pipeline,kept,new; fi
    log "database ceiling, $p pre-filled devices ($modes); history list before: $(wait_purged)"
    out=$(timeout 1200 "$bench_db" "${db_args[@]}" --devices "$devices" --uplinks "$ceiling_uplinks" \
            --max-seconds "$ceiling_seconds" --prefill "$p" --index after --server-pid "$(db_pid)" --modes "$modes") \
      || die "quellmere-bench-db failed: $out"
    echo "$out" >"$work/ceiling-$p.out"
    while read -r line; do
      [[ "$line" == ceiling* ]] || continue
      f() { sed -E "s/.* $1=([^ ]+).*/\1/" <<<"$line"; }
      mode=$(f mode)
      note=""
      [ "$(f errors)" = 0 ] || note+=", $(f errors) batches/uplinks failed"
      [ "$(f stored)" = "$(f uplinks)" ] || note+=", only $(f stored) stored"
      if [ "$mode" = pipeline ]; then
        ceil_rate[$p]=$(f per_s)
      fi
      ceiling_rows+="| $p | $mode | $(f per_s) | $(f uplinks)$note | $(f server_cpu_us) | $(f client_cpu_us) |"$'\n'
    done <<<"$out"
  done
fi

# ---------------------------------------------------------------- 2./3. runs
run_index=0
e2e_rows=""
cpu_rows=""
ramp_rows=""
ramp_best=0
ramp_best_known=yes
ramp_top=0

# quellmere_run KIND PREFILL RATE SECONDS [GWSIM ARGS...]: a fresh table with
# PREFILL synthetic devices (no index: quellmere adds it at start), a fresh
# quellmere, one open loop simulator run (with the ARGS besides); appends the
# figures to the table of KIND (e2e, ramp or live, the last in part 4).
quellmere_run() {
  local kind=$1 prefill=$2 rate=$3 seconds=$4
  shift 4
  local extra=("$@")
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index ($kind): $rate uplinks/s for $seconds s, $prefill pre-filled devices"
  local fill_s id0 rows0 sum0
  rtt="0 0 0"
  rtt_cpu="-"
  fill_s=$(prefill "$prefill" none)
  if [ "$kind" = e2e ]; then rtt_floor "$rate" "$rtt_seconds" "$dir"; fi
  start_quellmere "$dir"
  read -r rows0 sum0 id0 <<<"$(sql "SELECT COUNT(*), COALESCE(SUM(packet_counter), 0), COALESCE(MAX(id), 0) FROM devicelog;")"

  local dbpid q0 r0 d0 t0 c0 m0 x0 xr0
  dbpid=$(db_pid)
  read -r c0 m0 <<<"$(server_counters)"
  read -r q0 r0 <<<"$(quellmere_ticks "$qpid")"
  read -r x0 xr0 <<<"$(quellmere_switches "$qpid")"
  d0=$(cpu_ticks "/proc/$dbpid/stat")
  t0=$(now_us)
  run_gwsim "$dir/gwsim" --gateways "$gateways" --devices "$devices" --seed "$run_index" --rate "$rate" \
    --duration "$seconds" --expect "$dir/expect.tsv" --latency-log "$dir/gwsim.lat" "${extra[@]}"
  local sent last stored_run
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  read -r last stored_run <<<"$(wait_stored "$id0" "$sent")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$dir/quellmere.log")"
  local q1 r1 d1 t1 rss hwm drops c1 m1 x1 xr1
  read -r c1 m1 <<<"$(server_counters)"
  read -r q1 r1 <<<"$(quellmere_ticks "$qpid")"
  read -r x1 xr1 <<<"$(quellmere_switches "$qpid")"
  d1=$(cpu_ticks "/proc/$dbpid/stat")
  t1=$(now_us)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$qpid/status")
  drops=$(udp1700_drops)
  stop_quellmere

  local rows1 sum1 exact short over missing
  read -r rows1 sum1 <<<"$(sql "SELECT COUNT(*), COALESCE(SUM(packet_counter), 0) FROM devicelog;")"
  read -r exact short over missing <<<"$(check_devices "$dir/expect.tsv" "$id0")"
  local expected_rows stored rows lost
  expected_rows=$(grep -vc '^#' "$dir/expect.tsv" || true)
  stored=$((sum1 - sum0))
  rows=$((rows1 - rows0))
  lost=$((sent - stored))
  local p50 p99 pmax nack missing_ack
  read -r p50 p99 pmax nack missing_ack <<<"$(window_latency "$dir/gwsim.lat" 0 99999999999999999 push)"
  local kdrops qdrops errors simcpu
  kdrops=$(log_kernel_drops "$dir/quellmere.log")
  qdrops=$(log_queue_drops "$dir/quellmere.log")
  errors=$(log_error_lines "$dir/quellmere.log")
  simcpu=$(awk '{print $1 + $2}' "$dir/gwsim.time")

  local figures
  figures=$(awk -v sent="$sent" -v stored="$stored" -v t0="$t0" -v tl="$last" -v t1="$t1" -v seconds="$seconds" \
      -v ceil="${ceil_rate[$prefill]:-0}" -v q="$((q1 - q0))" -v r="$((r1 - r0))" -v d="$((d1 - d0))" -v tck="$clk_tck" \
      -v simcpu="$simcpu" -v send_rate="$(kv send_rate "$dir/gwsim.kv")" 'BEGIN {
        span = (tl - t0) / 1e6; sampled = (t1 - t0) / 1e6
        rate = span > 0 ? stored / span : 0
        per = stored > 0 ? 1e6 / tck / stored : 0
        printf "%.0f %.0f %s %.0f %.1f %.1f %.1f %.1f %.0f %.0f %.0f\n", send_rate, rate, (ceil > 0 ? sprintf("%.2f", rate / ceil) : "n/a"),
          q * per, (q - r) * per, r * per, d * per, 100 * simcpu / seconds, 100 * q / tck / sampled, 100 * d / tck / sampled, span }')
  local send_rate stored_rate ratio cpu_q cpu_w cpu_r cpu_d sim_pct q_pct d_pct span
  read -r send_rate stored_rate ratio cpu_q cpu_w cpu_r cpu_d sim_pct q_pct d_pct span <<<"$figures"
  local answered datagrams batches per_batch misses size sw_r sw_w
  sw_r=$(awk -v n="$((xr1 - xr0))" -v s="$stored" 'BEGIN {printf "%.2f", (s > 0 ? n / s : 0)}')
  sw_w=$(awk -v n="$((x1 - x0 - xr1 + xr0))" -v s="$stored" 'BEGIN {printf "%.2f", (s > 0 ? n / s : 0)}')
  misses=$((m1 - m0))
  size=$(table_mib)
  batches=$((c1 - c0))
  per_batch=$(awk -v s="$stored" -v b="$batches" 'BEGIN {printf "%.0f", (b > 0 ? s / b : 0)}')
  datagrams=$(kv sent_datagrams "$dir/gwsim.kv")
  answered=$(kv answered "$dir/gwsim.kv")
  cat >"$dir/summary.txt" <<EOF
kind=$kind prefill=$prefill rate=$rate seconds=$seconds gwsim_args=${extra[*]} fill_s=$fill_s startup_s=$startup_s
datagrams=$datagrams answered=$answered sent_uplinks=$sent send_rate=$send_rate
ack_push_us p50=$p50 p99=$p99 max=$pmax count=$nack missing=$missing_ack rtt_floor_us=$rtt
stored_sum=$stored rows=$rows expected_rows=$expected_rows run_rows=$stored_run devices exact=$exact short=$short over=$over missing=$missing lost=$lost
stored_per_s=$stored_rate span_s=$span ratio_to_ceiling=$ratio transactions=$batches uplinks_per_transaction=$per_batch pool_misses=$misses table_mib=$size switches_per_uplink receive=$sw_r writer=$sw_w
cpu_us_per_uplink quellmere=$cpu_q receive=$cpu_r writer=$cpu_w mariadbd=$cpu_d; cpu_pct quellmere=$q_pct mariadbd=$d_pct gwsim=$sim_pct
vmrss_kib=$rss vmhwm_kib=$hwm udp_drops_proc=$drops udp_drops_log=$kdrops queue_drops_log=$qdrops error_lines=$errors
EOF
  log "$(tr '\n' ' ' <"$dir/summary.txt")"

  local lat
  lat="$(ms "$p50") / $(ms "$p99") / $(ms "$pmax")"
  if [ "$kind" = e2e ]; then
    local rtt50 rtt99
    read -r rtt50 rtt99 _ <<<"$rtt"
    e2e_rows+="| $prefill | $datagrams / $answered | $sent | $send_rate | $lat | $(ms "$rtt50") / $(ms "$rtt99") | $stored | $rows of $expected_rows | $exact / $short / $over / $missing | $lost | $stored_rate | $ratio | $cpu_q | $rtt_cpu | $((rss / 1024)) / $((hwm / 1024)) | $drops / $kdrops | $qdrops | $errors | $startup_s |"$'\n'
    cpu_rows+="| $prefill | $cpu_r | $cpu_w | $sw_r / $sw_w | $cpu_d | $q_pct | $d_pct | $sim_pct | $batches ($per_batch) | $size | $misses |"$'\n'
  elif [ "$kind" = live ]; then
    local ceiling=${ceil_rate[$prefill]:-}
    pace_live_rows+="| $prefill | $rate | $pace_bundle | $send_rate | $datagrams / $answered | $sent | $stored | $lost | $stored_rate | ${ceiling:-not run} | $ratio | $q_pct / $d_pct / $sim_pct | $cpu_q | $per_batch | $(ms "$p99") | $drops / $kdrops | $qdrops |"$'\n'
    pace_live_note="live, PUSH_DATA of $pace_bundle entries at $rate entries/s offered ($send_rate sent): $stored_rate stored/s"
    if [ -n "$ceiling" ]; then pace_live_note+=", $ratio of the ceiling"; fi
  else
    ramp_rows+="| $rate | $send_rate | $sent | $stored | $lost | $(ms "$p99") | $drops / $kdrops | $qdrops | $stored_rate | $cpu_q | $per_batch | $q_pct / $d_pct / $sim_pct |"$'\n'
    if [ "$lost" = 0 ] && [ "$missing_ack" = 0 ] && [ "$ramp_best_known" = yes ]; then
      ramp_best=$rate
    else
      ramp_best_known=no
    fi
    ramp_top=$rate
  fi
}

if has_part e2e; then
  for p in $prefills; do quellmere_run e2e "$p" "$e2e_rate" "$e2e_seconds"; done
fi
if has_part ramp; then
  for rate in $ramp_rates; do quellmere_run ramp "$ramp_prefill" "$rate" "$ramp_seconds"; done
fi

# ---------------------------------------------------------------- 4. storing pace
pace_rows=""
pace_live_rows=""
pace_notes=()
pace_live_note=""
# The position quellmere commits with each batch is read on one connection
# kept open for the whole drain (a coprocess of the mariadb client): one
# primary-key lookup every 50 ms, no new client process per reading, nothing
# that loads the server beside the writer's batches.
# pace_ask SQL: sends SQL on that connection and sets pace_answer to the one
# row it returns; fails when none comes within 5 s.
pace_ask() {
  printf '%s\n' "$1" >&"${pace_poll[1]}" || return 1
  IFS= read -r -t 5 -u "${pace_poll[0]}" pace_answer
}
# Since the server started: transactions committed, pages read from disk in
# all and those read because a statement missed them in the buffer pool.
pace_counters_sql="SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_COMMIT'),
  (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'INNODB_PAGES_READ'),
  (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'INNODB_BUFFER_POOL_READS');"

# pace_backlog PREFILL [BUILD]: on a fresh database with a table of PREFILL
# devices, quellmere started with the database up; its account locked and a
# backlog of pace_uplinks uplinks sent, answered and journalled; the account
# unlocked and the pace at which quellmere stores the backlog timed by its
# journal position. BUILD "baseline": every program of the run is the
# baseline's (BENCH_BASELINE_BUILD). Sets pb_pace, pb_cpu_q, pb_cpu_d,
# pb_ceiling and pb_device_table (rows and data + index bytes of
# quellmere_device afterwards).
pace_backlog() {
  local prefill=$1 build=${2:-this}
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index (pace, $build): a backlog of $pace_uplinks uplinks at $pace_rate/s while quellmere cannot log in, $prefill pre-filled devices"
  # Dynamic scope: the helpers called from here start these.
  local quellmere=$quellmere bench_db=$bench_db gwsim=$gwsim
  if [ "$build" = baseline ]; then quellmere=$base_quellmere bench_db=$base_bench_db gwsim=$base_gwsim; fi
  # A fresh database: the builds' tables may differ, and no run finds another's rows.
  bash "$root/tools/mariadb-private.sh" sql "$dbdir" -e "DROP DATABASE IF EXISTS $db_name; CREATE DATABASE $db_name;"
  # The ceiling once more, right before: this machine's speed drifts over
  # minutes, and the pace is compared with the server as it is now.
  wait_purged >/dev/null
  local near_out near_ceiling near_cpu
  near_out=$(timeout 1200 "$bench_db" "${db_args[@]}" --devices "$devices" --uplinks "$ceiling_uplinks" \
    --max-seconds "$ceiling_seconds" --prefill "$prefill" --index after --server-pid "$(db_pid)" --modes pipeline) \
    || die "quellmere-bench-db failed: $near_out"
  echo "$near_out" >"$dir/ceiling.out"
  near_ceiling=$(sed -nE 's/^ceiling.* per_s=([^ ]+).*/\1/p' <<<"$near_out" | head -n 1)
  near_cpu=$(sed -nE 's/^ceiling.* server_cpu_us=([^ ]+).*/\1/p' <<<"$near_out" | head -n 1)
  prefill "$prefill" none >/dev/null
  start_quellmere "$dir"
  local id0 sum0 instance pos0
  read -r sum0 id0 <<<"$(sql "SELECT COALESCE(SUM(packet_counter), 0), COALESCE(MAX(id), 0) FROM devicelog;")"
  instance=$(<"$dir/journal/instance") || die "quellmere wrote no journal instance in $dir/journal"
  local position_sql="SELECT COALESCE(MAX(position), 0) FROM quellmere_journal WHERE instance = '$instance';"
  pos0=$(sql "$position_sql")

  # The server keeps running, its buffer pool as warm as for the ceiling:
  # quellmere's account is locked and its connection ended, so that it
  # journals the backlog and stores nothing until the account is unlocked.
  sql "ALTER USER '$db_user'@'127.0.0.1' ACCOUNT LOCK;"
  local conn_id
  for conn_id in $(sql "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '$db_user';"); do
    sql "KILL CONNECTION $conn_id;" || true
  done
  run_gwsim "$dir/gwsim" --gateways "$gateways" --devices "$devices" --seed "$run_index" --rate "$pace_rate" \
    --count "$pace_uplinks" --expect "$dir/expect.tsv"
  local sent datagrams answered
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  datagrams=$(kv sent_datagrams "$dir/gwsim.kv")
  answered=$(kv answered "$dir/gwsim.kv")
  # Answered datagrams may still wait to be decoded: the backlog is complete
  # once the journal has not grown for 0.6 s (at most 30 s).
  local bytes prev_bytes=-1 still=0 i
  for ((i = 0; i < 150; i++)); do
    bytes=$(du -sb "$dir/journal" | cut -f1)
    if [ "$bytes" = "$prev_bytes" ]; then still=$((still + 1)); else still=0; prev_bytes=$bytes; fi
    if [ "$still" -ge 3 ]; then break; fi
    sleep 0.2
  done
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended while it could not log in: $(tail -n 5 "$dir/quellmere.log")"

  local back dbpid
  local history
  history=$(wait_purged)
  dbpid=$(db_pid)
  # The reading connection answers before the unlock: on a busy machine its
  # client takes a while to start, and the batches stored meanwhile would
  # go untimed.
  coproc pace_poll { exec bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B --unbuffered "$db_name" 2>"$dir/poll.err" 9>&-; }
  bg_pids+=("$pace_poll_PID")
  local poll_pid=$pace_poll_PID
  pace_ask "$position_sql" || die "no answer to the position query: $(cat "$dir/poll.err")"
  sql "ALTER USER '$db_user'@'127.0.0.1' ACCOUNT UNLOCK;"
  back=$(now_us)
  # Until the position holds the whole backlog, or stands for 3 s after it
  # first moved, or nothing moved for drain_max s.
  local target=$((pos0 + sent)) pos last_pos=$pos0 t first_t="" first_pos="" last_t=""
  local q0 q1 d0 d1 c0 c1 g0 g1 m0 m1 b0 b1 samples=""
  for ((i = 0; i < drain_max * 20; i++)); do
    pace_ask "$position_sql" || die "no answer to the position query: $(cat "$dir/poll.err")"
    t=${EPOCHREALTIME/./}
    pos=$pace_answer
    if [ "$pos" != "$last_pos" ]; then
      if [ -z "$first_t" ]; then
        first_t=$t
        first_pos=$pos
        read -r q0 _ <<<"$(quellmere_ticks "$qpid")"
        d0=$(cpu_ticks "/proc/$dbpid/stat")
        read -r b0 _ <<<"$(cpu_busy)"
        pace_ask "$pace_counters_sql" || die "no answer to the status query: $(cat "$dir/poll.err")"
        read -r c0 g0 m0 <<<"$pace_answer"
      fi
      last_pos=$pos
      last_t=$t
      samples+="$t $pos"$'\n'
    fi
    if [ "$pos" -ge "$target" ]; then break; fi
    if [ -n "$first_t" ] && [ $((t - last_t)) -ge 3000000 ]; then break; fi
    sleep 0.05
  done
  if [ -n "$first_t" ]; then
    read -r q1 _ <<<"$(quellmere_ticks "$qpid")"
    d1=$(cpu_ticks "/proc/$dbpid/stat")
    read -r b1 _ <<<"$(cpu_busy)"
    pace_ask "$pace_counters_sql" || die "no answer to the status query: $(cat "$dir/poll.err")"
    read -r c1 g1 m1 <<<"$pace_answer"
  fi
  kill "$poll_pid" 2>/dev/null || true
  wait "$poll_pid" 2>/dev/null || true
  printf '%s' "$samples" >"$dir/position.samples"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended while it stored the backlog: $(tail -n 5 "$dir/quellmere.log")"
  stop_quellmere

  local sum1 stored lost exact short over missing
  sum1=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;")
  stored=$((sum1 - sum0))
  lost=$((sent - stored))
  read -r exact short over missing <<<"$(check_devices "$dir/expect.tsv" "$id0")"
  sql "ANALYZE TABLE quellmere_device;" >/dev/null
  pb_device_table=$(sql "SELECT table_rows, data_length + index_length FROM information_schema.tables
    WHERE table_schema = '$db_name' AND table_name = 'quellmere_device';" | tr '\t' ' ')
  local ceiling=${near_ceiling:-}
  local pace="-" ratio="n/a" span="-" first_s="-" cpu_q="-" cpu_d="-" per_batch="-" reads="-" misses="-" timed=0
  local q_pct="-" d_pct="-" other_pct="-"
  if [ -n "$first_t" ]; then
    timed=$((last_pos - first_pos))
    first_s=$(awk -v a="$back" -v b="$first_t" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
    # Shares of a core over the drain; "other" is the machine's busy time less
    # quellmere's and mariadbd's: other programs, and this script's reading.
    read -r pace ratio span cpu_q cpu_d per_batch q_pct d_pct other_pct <<<"$(awk -v n="$timed" -v a="$first_t" -v b="$last_t" \
        -v ceil="${ceiling:-0}" -v q="$((q1 - q0))" -v d="$((d1 - d0))" -v c="$((c1 - c0))" -v busy="$((b1 - b0))" \
        -v tck="$clk_tck" 'BEGIN {
        s = (b - a) / 1e6; rate = (s > 0 && n > 0) ? n / s : 0; per = n > 0 ? 1e6 / tck / n : 0
        pct = s > 0 ? 100 / tck / s : 0; other = busy - q - d
        printf "%.0f %s %.2f %.1f %.1f %.0f %.0f %.0f %.0f\n", rate, (ceil > 0 && rate > 0 ? sprintf("%.2f", rate / ceil) : "n/a"), s,
          q * per, d * per, (c > 0 ? n / c : 0), q * pct, d * pct, (other > 0 ? other : 0) * pct }')"
    reads=$((g1 - g0))
    misses=$((m1 - m0))
  fi
  cat >"$dir/summary.txt" <<EOS
kind=pace prefill=$prefill rate=$pace_rate datagrams=$datagrams answered=$answered sent_uplinks=$sent journal_bytes=$prev_bytes
position before=$pos0 first_change=$first_pos final=$last_pos target=$target first_store_after_db_back_s=$first_s history_list_before_unlock=${history// / then }
timed_uplinks=$timed span_s=$span pace_per_s=$pace ceiling=${ceiling:-not run} ratio=$ratio
cpu_us_per_uplink quellmere=$cpu_q mariadbd=$cpu_d cpu_pct quellmere=$q_pct mariadbd=$d_pct other=$other_pct transactions=$(( ${c1:-0} - ${c0:-0} )) uplinks_per_transaction=$per_batch pages_read=$reads pool_misses=$misses
stored_sum=$stored lost=$lost devices exact=$exact short=$short over=$over missing=$missing error_lines=$(log_error_lines "$dir/quellmere.log")
build=$build quellmere=$quellmere device_table rows_estimate=${pb_device_table% *} bytes=${pb_device_table#* }
EOS
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  pb_pace=${pace/-/0} pb_cpu_q=$cpu_q pb_cpu_d=$cpu_d pb_ceiling=${ceiling:-0}
  if [ -z "$first_t" ]; then pace="nothing stored within $drain_max s"; fi
  local label=$prefill
  if [ -n "$baseline_build" ]; then label="$prefill, run $run_index, $build"; fi
  pace_rows+="| $label | $sent ($answered of $datagrams datagrams answered) | $first_s | $timed in $span s | $pace | ${ceiling:-not run} (${near_cpu:-?}) | ${ceil_rate[$prefill]:-not run} | $ratio | $cpu_q / $cpu_d | $q_pct / $d_pct / $other_pct | $per_batch | $reads / $misses | $stored | $exact / $short / $over / $missing | $lost |"$'\n'
  pace_notes+=("$prefill devices: $pace/s ($ratio of the ceiling)")
}

# With a baseline: each table size's backlog by the baseline and this tree in
# turns, baseline first and last, so that each run of this tree has a
# baseline run on either side (this machine's speed drifts over minutes).
pace_baseline_rows=""
pace_baseline_pair() {
  local prefill=$1 r base=() this=() cq=() cd=() ceil=() dt=()
  for ((r = 0; r <= baseline_rounds; r++)); do
    pace_backlog "$prefill" baseline
    base+=("$pb_pace"); cq+=("b$pb_cpu_q"); cd+=("b$pb_cpu_d"); ceil+=("b$pb_ceiling"); dt+=("b${pb_device_table#* }")
    [ "$r" -lt "$baseline_rounds" ] || break
    pace_backlog "$prefill" this
    this+=("$pb_pace"); cq+=("t$pb_cpu_q"); cd+=("t$pb_cpu_d"); ceil+=("t$pb_ceiling"); dt+=("t${pb_device_table#* }")
  done
  # Means of each build (CPU, the ceilings right before and the device
  # table's bytes too); this tree's mean pace over the baseline's, and each
  # run of this tree over the mean of its two neighbours.
  pace_baseline_rows+=$(awk -v p="$prefill" -v base="${base[*]}" -v this="${this[*]}" -v cq="${cq[*]}" -v cd="${cd[*]}" \
      -v ceil="${ceil[*]}" -v dt="${dt[*]}" '
    function means(list, out,   n, i, v, k) {
      n = split(list, v, " "); out["b"] = out["t"] = out["nb"] = out["nt"] = 0
      for (i = 1; i <= n; i++) { k = substr(v[i], 1, 1); out[k] += substr(v[i], 2); out["n" k]++ }
      out["b"] = out["nb"] ? out["b"] / out["nb"] : 0; out["t"] = out["nt"] ? out["t"] / out["nt"] : 0 }
    BEGIN {
      n = split(base, b, " "); m = split(this, t, " ")
      for (i = 1; i <= n; i++) sb += b[i]
      for (i = 1; i <= m; i++) { st += t[i]; r = (b[i] + b[i + 1] > 0) ? 2 * t[i] / (b[i] + b[i + 1]) : 0
        each = each (i > 1 ? ", " : "") sprintf("%.2f", r) }
      means(cq, q); means(cd, d); means(ceil, c); means(dt, s)
      printf "| %d | %s | %s | %.0f | %.0f | **%.2f** | %s | %.1f / %.1f | %.1f / %.1f | %.0f / %.0f | %.1f / %.1f |\n", p, base, this,
        sb / n, st / m, (sb > 0 ? (st / m) / (sb / n) : 0), each, q["b"], q["t"], d["b"], d["t"], c["b"], c["t"],
        s["b"] / 1048576, s["t"] / 1048576 }')$'\n'
}

pace_baseline_text=""
if has_part pace; then
  if [ -n "$baseline_build" ]; then
    for p in $prefills; do pace_baseline_pair "$p"; done
    pace_baseline_text="Against the baseline ($baseline_build): each table size's backlog stored by the baseline's programs and by
this tree's in turns (baseline first and last), each run on a fresh database. Pace of each run; mean of each build;
ratio: mean of this tree over mean of the baseline; each run of this tree over the mean of the baseline runs on
either side of it; means of each build (baseline / this tree) of the CPU per uplink, of the ceiling right before
(its own build's quellmere-bench-db) and of quellmere_device's data + index afterwards.

| pre-filled devices | pace baseline (uplinks/s) | pace this tree (uplinks/s) | mean baseline | mean this tree | ratio this / baseline | each run of this tree over its neighbours | CPU µs/uplink quellmere | CPU µs/uplink mariadbd | ceiling right before (uplinks/s) | quellmere_device (MiB) |
| ---: | --- | --- | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: |
${pace_baseline_rows}
"
  else
    for p in $prefills; do pace_backlog "$p"; done
    quellmere_run live "$ramp_prefill" "$pace_live_rate" "$pace_live_seconds" --bundle "$pace_bundle"
  fi
fi

# ---------------------------------------------------------------- 5. faults
fault_rows=""
# fault_run hang|down: quellmere under BENCH_FAULT_RATE, the database made to
# hang (SIGSTOP) or stopped for BENCH_FAULT_SECONDS, then back.
fault_run() {
  local fault=$1
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index: database $fault for $fault_seconds s at $fault_rate uplinks/s"
  prefill "$fault_prefill" none >/dev/null
  start_quellmere "$dir"
  local id0 sum0
  read -r sum0 id0 <<<"$(sql "SELECT COALESCE(SUM(packet_counter), 0), COALESCE(MAX(id), 0) FROM devicelog;")"
  local total=$((fault_lead + fault_seconds + fault_tail)) g0
  g0=$(now_us)
  run_gwsim "$dir/gwsim" --gateways "$gateways" --devices "$devices" --seed "$run_index" --rate "$fault_rate" \
    --duration "$total" --expect "$dir/expect.tsv" --latency-log "$dir/gwsim.lat" &
  local gpid=$!
  bg_pids+=("$gpid")
  sleep "$fault_lead"
  local f0 f1 dbpid
  dbpid=$(db_pid)
  f0=$(now_us)
  if [ "$fault" = hang ]; then
    kill -STOP "$dbpid"
    sleep "$fault_seconds"
    kill -CONT "$dbpid"
  else
    bash tools/mariadb-private.sh stop "$dbdir"
    local rest
    rest=$(awk -v a="$f0" -v b="$(now_us)" -v s="$fault_seconds" 'BEGIN {r = s - (b - a) / 1e6; printf "%.2f", (r > 0 ? r : 0)}')
    sleep "$rest"
    bash tools/mariadb-private.sh start "$dbdir" "$db_port" >/dev/null
  fi
  f1=$(now_us)
  # The backlog is stored when the table holds every uplink sent until the
  # database came back (the simulator sends on a fixed schedule from g0).
  local backlog caught="" i stored_now back_s
  backlog=$(awk -v r="$fault_rate" -v g0="$g0" -v f1="$f1" 'BEGIN {printf "%d", r * (f1 - g0) / 1e6}')
  for ((i = 0; i < drain_max * 5; i++)); do
    read -r _ stored_now <<<"$(run_counts "$id0")"
    if [ "$stored_now" -ge "$backlog" ]; then caught=$(now_us); break; fi
    sleep 0.2
  done
  back_s="not within $drain_max s"
  if [ -n "$caught" ]; then back_s=$(awk -v a="$f1" -v b="$caught" 'BEGIN {printf "%.1f", (b - a) / 1e6}'); fi
  wait "$gpid" || die "quellmere-gwsim failed during the fault run"
  local sent last stored_run
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  read -r last stored_run <<<"$(wait_stored "$id0" "$sent")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the fault run: $(tail -n 5 "$dir/quellmere.log")"
  local rss hwm
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$qpid/status")
  stop_quellmere
  local sum1 exact short over missing
  sum1=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;")
  read -r exact short over missing <<<"$(check_devices "$dir/expect.tsv" "$id0")"
  local p50 p99 pmax n miss b50 b99 bmax bn bmiss
  read -r p50 p99 pmax n miss <<<"$(window_latency "$dir/gwsim.lat" "$f0" "$f1" push)"
  read -r b50 b99 bmax bn bmiss <<<"$(window_latency "$dir/gwsim.lat" 0 "$f0" push)"
  local fault_s
  fault_s=$(awk -v a="$f0" -v b="$f1" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
  cat >"$dir/summary.txt" <<EOF
fault=$fault fault_s=$fault_s sent_uplinks=$sent stored=$((sum1 - sum0)) devices exact=$exact short=$short over=$over missing=$missing
before: p50=$b50 p99=$b99 max=$bmax n=$bn missing=$bmiss; during: p50=$p50 p99=$p99 max=$pmax n=$n missing=$miss
backlog=$backlog backlog_stored_s_after_back=$back_s vmrss_kib=$rss vmhwm_kib=$hwm queue_drops_log=$(log_queue_drops "$dir/quellmere.log") error_lines=$(log_error_lines "$dir/quellmere.log")
EOF
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  local what="hangs (SIGSTOP)"
  if [ "$fault" = down ]; then what="down (stopped)"; fi
  fault_rows+="| $what | $fault_s | $(ms "$b50") / $(ms "$b99") / $(ms "$bmax") | $n | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $miss | $sent | $((sum1 - sum0)) | $exact / $short / $over / $missing | $back_s | $(log_queue_drops "$dir/quellmere.log") |"$'\n'
}
if has_part fault; then
  fault_run hang
  fault_run down
fi

# ---------------------------------------------------------------- 6. big datagram
big_rows=""
if has_part big; then
  run_index=$((run_index + 1))
  dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index: one PUSH_DATA of $big_entries entries amid $big_rate uplinks/s"
  prefill "$ramp_prefill" none >/dev/null
  start_quellmere "$dir"
  big_id0=$(sql "SELECT COALESCE(MAX(id), 0) FROM devicelog;")
  # The stream: gateways 1..N, PULL_DATA from each every 50 ms besides the PUSH_DATA.
  run_gwsim "$dir/stream" --gateways "$gateways" --gateway-offset 1 --devices "$devices" --seed 11 --rate "$big_rate" \
    --pull-interval 0.05 --duration "$big_stream_seconds" --expect "$dir/stream.tsv" --latency-log "$dir/stream.lat" &
  big_stream_pid=$!
  bg_pids+=("$big_stream_pid")
  sleep 1.5
  # The big one: gateway 0, devices of their own.
  run_gwsim "$dir/big" --gateways 1 --devices "$big_entries" --device-offset 1000000 --count "$big_entries" \
    --bundle "$big_entries" --minimal-entries --seed 12 --expect "$dir/big.tsv" --latency-log "$dir/big.lat"
  wait "$big_stream_pid" || die "quellmere-gwsim (stream) failed"
  big_sent=$(( $(kv sent_uplinks "$dir/stream.kv") + $(kv sent_uplinks "$dir/big.kv") ))
  read -r _ _ <<<"$(wait_stored "$big_id0" "$big_sent")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the big datagram run: $(tail -n 5 "$dir/quellmere.log")"
  stop_quellmere
  big_bytes=$(kv largest_datagram_bytes "$dir/big.kv")
  read -r big_t big_lat <<<"$(awk '!/^#/ && $3 == "push" {print $1, $2}' "$dir/big.lat")"
  read -r b_exact b_short b_over b_missing <<<"$(check_devices "$dir/big.tsv" "$big_id0")"
  read -r s_exact s_short s_over s_missing <<<"$(check_devices "$dir/stream.tsv" "$big_id0")"
  # The stream's datagrams sent within 1 s after the big one, and those of the
  # whole stream before it, for comparison.
  read -r w50 w99 wmax wn wmiss <<<"$(window_latency "$dir/stream.lat" "$big_t" $((big_t + 1000000)) any)"
  read -r a50 a99 amax an amiss <<<"$(window_latency "$dir/stream.lat" 0 "$big_t" any)"
  big_conversion_lines=$(grep -c 'Ungültiger String' "$dir/quellmere.log" || true)
  cat >"$dir/summary.txt" <<EOF
big datagram bytes=$big_bytes entries=$big_entries ack_us=$big_lat devices exact=$b_exact short=$b_short over=$b_over missing=$b_missing
stream before: p50=$a50 p99=$a99 max=$amax n=$an missing=$amiss; 1 s after: p50=$w50 p99=$w99 max=$wmax n=$wn missing=$wmiss
stream devices exact=$s_exact short=$s_short over=$s_over missing=$s_missing; conversion lines on stderr: $big_conversion_lines
EOF
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  big_rows="| $big_bytes | $big_entries | $(ms "$big_lat") | $b_exact of $big_entries | $(ms "$a50") / $(ms "$a99") / $(ms "$amax") ($an) | $(ms "$w50") / $(ms "$w99") / $(ms "$wmax") ($wn) | $wmiss | $s_exact / $s_short / $s_over / $s_missing |"
fi

# ---------------------------------------------------------------- 7. decoding
decode_rows=""
if has_part decode; then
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
      else if (name == "BM_DecodeDatagram") name = "whole path as the program runs it (decodeDatagram), each entry read in place"
      err = ($9 == "true") ? " skipped: " $10 : ""
      printf "| %s | %d | %.0f | %.0f |%s\n", name, n, $4, (n > 0 ? $4 / n : 0), err }' "$work/decode.csv")
fi

# ---------------------------------------------------------------- 8. relay
relay_rows=""
many_rows=""
relay_stored_note="not run"
relay_p99_added="n/a"
# start_ack OUT: the acknowledge-only server on ack_port (quellmere-bench-ack)
# in the background, its count to OUT.ack; sets apid.
start_ack() {
  "$bench_ack" --port "$ack_port" --seconds $((relay_seconds + 120)) >"$1.ack" 2>&1 &
  apid=$!
  bg_pids+=("$apid")
  sleep 0.2
  kill -0 "$apid" 2>/dev/null || die "quellmere-bench-ack did not start: $(cat "$1.ack")"
}
stop_ack() {
  kill "$apid" 2>/dev/null || true
  wait "$apid" 2>/dev/null || true
}
# relay_row KIND OUT LOG: a table row of a simulator run (OUT.kv, OUT.lat) against
# the server (OUT.ack), with quellmere's relay counts from LOG (none: direct).
relay_row() {
  local kind=$1 out=$2 log=$3 p50 p99 pmax n miss counts="-"
  read -r p50 p99 pmax n miss <<<"$(window_latency "$out.lat" 0 99999999999999999 any)"
  if [ -n "$log" ]; then
    counts=$(sed -n 's/^Relay stopped: \([0-9]*\) datagrams passed on to the network server, \([0-9]*\) back to gateways, \([0-9]*\) dropped .*, \([0-9]*\) failed in all.*/\1 \/ \2 \/ \3 \/ \4/p' "$log")
  fi
  echo "| $kind | $(kv sent_datagrams "$out.kv") | $(kv send_rate "$out.kv") | $(sed -n 's/^answered=//p' "$out.ack") | $(kv answered "$out.kv") | $miss | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $counts |"
}
if has_part relay; then
  run_index=$((run_index + 1))
  dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index: relay, $relay_rate datagrams/s for $relay_seconds s, direct and through quellmere"
  prefill 0 none >/dev/null
  start_ack "$dir/direct"
  run_gwsim "$dir/direct" --port "$ack_port" --gateways "$gateways" --devices "$devices" --rate "$relay_rate" \
    --duration "$relay_seconds" --seed 21 --latency-log "$dir/direct.lat"
  stop_ack
  relay_rows+="$(relay_row "direct: gateway -> server" "$dir/direct" "")"$'\n'

  # Relayed, with the same traffic straight to the server at the same time:
  # both see the same machine, busy with quellmere's storing as well.
  start_ack "$dir/relayed"
  relay_to=$ack_port start_quellmere "$dir"
  relay_id0=$(sql "SELECT COALESCE(MAX(id), 0) FROM devicelog;")
  run_gwsim "$dir/beside" --port "$ack_port" --gateways "$gateways" --gateway-offset 1000 --devices "$devices" \
    --device-offset 3000000 --rate "$relay_rate" --duration "$relay_seconds" --seed 24 --latency-log "$dir/beside.lat" &
  beside_pid=$!
  bg_pids+=("$beside_pid")
  run_gwsim "$dir/relayed" --gateways "$gateways" --devices "$devices" --rate "$relay_rate" --duration "$relay_seconds" \
    --seed 22 --expect "$dir/relayed.tsv" --latency-log "$dir/relayed.lat"
  wait "$beside_pid" || die "quellmere-gwsim (straight to the server) failed"
  read -r _ relay_stored <<<"$(wait_stored "$relay_id0" "$(kv sent_uplinks "$dir/relayed.kv")")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the relay run: $(tail -n 5 "$dir/quellmere.log")"
  stop_quellmere
  stop_ack
  cp "$dir/relayed.ack" "$dir/beside.ack"  # one server for both
  read -r r_exact r_short r_over r_missing <<<"$(check_devices "$dir/relayed.tsv" "$relay_id0")"
  relay_rows+="$(relay_row "direct, at the same time as the relayed run" "$dir/beside" "")"$'\n'
  relay_rows+="$(relay_row "relayed: gateway -> quellmere -> server" "$dir/relayed" "$dir/quellmere.log")"$'\n'
  relay_p99_added=$(awk -v a="$(window_latency "$dir/relayed.lat" 0 99999999999999999 any | cut -d' ' -f2)" \
    -v b="$(window_latency "$dir/beside.lat" 0 99999999999999999 any | cut -d' ' -f2)" 'BEGIN {printf "%.2f", (a - b) / 1000}')
  relay_stored_note="uplinks sent $(kv sent_uplinks "$dir/relayed.kv"), stored $relay_stored; devices exact / short / over / missing: $r_exact / $r_short / $r_over / $r_missing"

  # Many gateways at once: straight to the server, then through quellmere
  # with an upstream socket each.
  mkdir -p "$dir/many"
  start_ack "$dir/many/direct"
  run_gwsim "$dir/many/direct" --port "$ack_port" --gateways "$relay_many" --devices "$devices" \
    --device-offset 2000000 --rate "$relay_many_rate" --duration "$relay_seconds" --seed 23 --pull-spread \
    --latency-log "$dir/many/direct.lat"
  stop_ack
  many_row=$(relay_row x "$dir/many/direct" "")
  many_rows="| direct | $relay_many | $relay_many_rate ${many_row#| x } - | - | - | - |"$'\n'
  start_ack "$dir/many/gwsim"
  relay_to=$ack_port start_quellmere "$dir/many"
  sleep 0.5
  rss0=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")
  fds0=$(find "/proc/$qpid/fd" -mindepth 1 | wc -l)
  run_gwsim "$dir/many/gwsim" --gateways "$relay_many" --devices "$devices" --device-offset 2000000 \
    --rate "$relay_many_rate" --duration "$relay_seconds" --seed 23 --pull-spread --latency-log "$dir/many/gwsim.lat"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the many-gateway run: $(tail -n 5 "$dir/many/quellmere.log")"
  rss1=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")
  hwm1=$(awk '/^VmHWM/ {print $2}' "/proc/$qpid/status")
  fds1=$(find "/proc/$qpid/fd" -mindepth 1 | wc -l)
  stop_quellmere
  stop_ack
  # Kernel objects of one UDP socket: the socket, its inode and its file.
  socket_bytes=$(awk '$1 == "UDP" || $1 == "sock_inode_cache" || $1 == "filp" {n += $4} END {print n + 0}' /proc/slabinfo 2>/dev/null || echo 0)
  per_gateway=$(awk -v a="$rss0" -v b="$rss1" -v g="$relay_many" 'BEGIN {printf "%.0f", (b - a) * 1024 / g}')
  many_row=$(relay_row x "$dir/many/gwsim" "$dir/many/quellmere.log")
  many_rows+="| relayed | $relay_many | $relay_many_rate ${many_row#| x } $((fds1 - fds0)) | $((rss0 / 1024)) / $((rss1 / 1024)) / $((hwm1 / 1024)) | $per_gateway | $socket_bytes |"
  log "relay: $(tr '\n' ' ' <<<"$relay_rows$many_rows")"
fi

# ---------------------------------------------------------------- 9. journal
journal_rows=""
journal_detail_rows=""
journal_notes="Not run."
if has_part journal; then
  # shellcheck source=bench/journal.sh
  source "$root/bench/journal.sh"
fi

# ---------------------------------------------------------------- 11. http
http_rows=""
http_cpu_rows=""
http_client_rows=""
http_micro_rows=""
if has_part http; then
  # shellcheck source=bench/http.sh
  source "$root/bench/http.sh"
fi

# ---------------------------------------------------------------- 12. history
history_section="Not run."
# shellcheck source=bench/history.sh
if has_part history; then source "$root/bench/history.sh"; fi

# ---------------------------------------------------------------- 14. dashboard
dashboard_section="Not run."
# shellcheck source=bench/dashboard.sh
if has_part dashboard; then source "$root/bench/dashboard.sh"; fi

# ---------------------------------------------------------------- 15. slow HTTP clients
slowhttp_section="Not run."
# shellcheck source=bench/slowhttp.sh
if has_part slowhttp; then source "$root/bench/slowhttp.sh"; fi

# ---------------------------------------------------------------- 16. flood
flood_rows=""
flood_cpu_rows=""
# shellcheck source=bench/flood.sh
if has_part flood; then source "$root/bench/flood.sh"; fi

# ---------------------------------------------------------------- 17. scale
scale_section="Not run."
# shellcheck source=bench/scale.sh
if has_part scale; then source "$root/bench/scale.sh"; fi

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
busy_after=$(busy_share)
flock -u 9

# ---------------------------------------------------------------- 10. fuzzing
# Needs neither the port nor the database: it runs after the lock is given back.
fuzz_rows=""
fuzz_note="not run"
if has_part fuzz; then
  log "fuzz targets (bench/fuzz.sh)"
  fuzz_rows=$(bash "$root/bench/fuzz.sh" "$work/fuzz") || die "bench/fuzz.sh failed; its files are in $work/fuzz"
  fuzz_note=$(cat "$work/fuzz/note.txt" 2>/dev/null || echo "")
fi

# Tables of parts left out (BENCH_PARTS) say so.
not_run="| (not run) |"
for rows in ceiling_rows prefill_rows e2e_rows cpu_rows ramp_rows pace_rows pace_live_rows fault_rows big_rows decode_rows relay_rows many_rows \
  journal_rows journal_detail_rows http_rows http_cpu_rows http_client_rows http_micro_rows flood_rows flood_cpu_rows \
  fuzz_rows; do
  if [ -z "${!rows}" ]; then printf -v "$rows" '%s\n' "$not_run"; fi
done
wall=$(awk -v a="$bench_start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", (b - a) / 60}')

# ---------------------------------------------------------------- report
ramp_note="the highest offered rate with no loss: $ramp_best uplinks/s"
if [ "$ramp_best" = 0 ]; then ramp_note="every offered rate lost uplinks"; fi
if [ "$ramp_best" != 0 ] && [ "$ramp_best" = "$ramp_top" ]; then
  ramp_note="no loss at any rate tried, up to $ramp_best uplinks/s"
fi
if ! has_part ramp; then ramp_note="not run"; fi
pace_summary="not run"
if has_part pace; then
  pace_summary="backlog pace at $(printf '%s; ' "${pace_notes[@]}")${pace_live_note:-live run without figures}"
fi
report=$(cat <<EOF
# Quellmere benchmark results

Machine: $cpu_model, $cores cores, $mem_gib GiB memory; MariaDB $mariadb_version on the same machine
(private server on loopback, tools/mariadb-private.sh: buffer pool $buffer_pool_mib MiB, otherwise default settings);
run of $started, about $wall min. Load average (1/5/15 min) when the measurements began: $load_start; at
their end: $load_end. CPU busy with other programs in the 2 s before the measurements: $busy_before %; in
the 2 s after them: $busy_after %.

Command: \`bash bench/run.sh\` (inside \`unshare -n\` when others may use UDP port 1700).

Simulated traffic: quellmere-gwsim, $gateways gateways, $devices devices of their own per run (their DevAddrs lie
in ranges the pre-filled devices never take), one uplink per PUSH_DATA with full rxpk metadata, every
uplink of a device with a new FCnt, devices in turn so that any 1,000 consecutive uplinks come from
1,000 distinct devices. Pre-filled devices: synthetic rows spread over the whole DevAddr space.

## 1. Database ceiling for the same per-uplink work

What MariaDB sustains for the program's storing alone, in uplinks per second, measured by
quellmere-bench-db on the same table sizes, the same devices (the simulator's DevAddrs) and the same statements:
\`pipeline\` is the writer thread's way (one kept connection with CLIENT_MULTI_STATEMENTS, batches of
1,000 uplinks through storeUplinkBatch: in one transaction, one SELECT ... IN ... FOR UPDATE for the
batch, then one INSERT ... ON DUPLICATE KEY UPDATE that rewrites the known rows by id and inserts the new
ones), with the index \`devicelog_device_addr\`;
\`kept\` (per-uplink statements on one kept connection, each committing on its own) and \`new\` (a new
connection per uplink, the program's way before the writer thread) only on the empty table, where they
are cheap. At most $ceiling_uplinks uplinks or $ceiling_seconds s per mode. CPU: microseconds per uplink of
the server process (mariadbd) and of the client.

| pre-filled devices | mode | uplinks/s | uplinks (notes) | server CPU µs/uplink | client CPU µs/uplink |
| ---: | --- | ---: | ---: | ---: | ---: |
${ceiling_rows}
Pre-filling the biggest table (multi-row INSERTs of 5,000 rows, a commit every 100,000 rows), with the
index created before the fill or after it (seconds in all; the index statement alone):

| devices | index | seconds | index statement (s) |
| ---: | --- | ---: | ---: |
${prefill_rows}
## 2. Quellmere end to end

Open loop at $e2e_rate uplinks/s for $e2e_seconds s on each table size; quellmere at log level $loglevel
(stdout to a file), started on a table without the index, which it adds (start-up: seconds until it
listens). Datagrams: sent / answered (PUSH_DATA and PULL_DATA). PUSH_ACK latency: from the send to the
gateway's receipt of the answer; answers later than $((answer_timeout_ms / 1000)) s count as missing. Loopback floor:
PUSH_ACK latency of the same simulator run against quellmere-bench-ack (answers only) for $rtt_seconds s right
before. Stored: sum of packet_counter after the run less before; rows: new rows of the table against
the devices that sent; devices exact / short / over / missing: each device's packet_counter against
the uplinks it sent. Lost = sent - stored. Stored/s: stored over the time from the simulator's start to
the last change of the stored count. CPU: user + system time of quellmere over the run per stored
uplink. Answer-only CPU: user + system time of quellmere-bench-ack per datagram in its run right before
(poll, recvmmsg and sendto, no decoding): what receiving and answering a datagram alone costs on this
machine, the floor under quellmere's figure at one uplink per datagram. Memory: VmRSS / VmHWM at the end. Kernel drops: /proc/net/udp drops of port 1700 / the count in
quellmere's "UDP receive buffer full" lines. Queue drops: the count in its "Uplink queue full" lines.

| pre-filled devices | datagrams sent / answered | uplinks sent | sent/s | PUSH_ACK p50 / p99 / max (ms) | loopback floor p50 / p99 (ms) | stored | rows | devices exact / short / over / missing | lost | stored/s | ratio to ceiling | CPU µs/uplink | answer-only CPU µs/datagram | memory (MiB) | kernel drops | queue drops | error lines | start-up (s) |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${e2e_rows}
Where the CPU goes in those runs: quellmere's receive thread (receive, answer, decode, log) and writer
thread (statements), in µs per stored uplink, and their context switches per stored uplink (a thread
switches when it waits for a datagram, the queue or the server, and when it is pre-empted); mariadbd
in µs per stored uplink; and each process's share
of one core over the run (the machine has $cores); the transactions the server committed during the run
(Com_commit) and the uplinks per transaction that gives (the writer stores whatever waits, up to 1,000);
the table's size (rows and index) and the pages the server read from disk during the run because its
buffer pool ($buffer_pool_mib MiB) did not hold them (Innodb_buffer_pool_reads).

| pre-filled devices | receive thread µs/uplink | writer thread µs/uplink | switches/uplink receive / writer | mariadbd µs/uplink | quellmere % of a core | mariadbd % of a core | simulator % of a core | transactions (uplinks each) | table (MiB) | buffer pool misses |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${cpu_rows}
## 3. Highest offered rate with no loss

Open loop, $ramp_seconds s per rate, $ramp_prefill devices pre-filled, otherwise as above; $ramp_note
(no uplink lost and every PUSH_DATA answered, at that rate and every lower one). Above the storing pace
(stored/s, the time from the simulator's start to the last stored uplink) a run is still loss-free while
its excess fits in what quellmere holds: the queue of 100,000 uplinks and up to 16 MiB of datagrams
waiting to be decoded; a longer burst at the same rate loses the rest. The storing pace is the rate
the program sustains; section 4 measures it with the simulator out of the way.

| offered uplinks/s | achieved send rate | sent | stored | lost | PUSH_ACK p99 (ms) | kernel drops (proc / log) | queue drops | stored/s | CPU µs/uplink | uplinks per transaction | % of a core: quellmere / mariadbd / simulator |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${ramp_rows}
## 4. Storing pace against the ceiling

In sections 2 and 3 the simulator, quellmere's receive path and mariadbd share the $cores cores, so their stored/s
does not show how fast quellmere stores. Here the uplinks wait first and are stored with nothing else at work.
Backlog: on each table size (a fresh table, quellmere started with the database up, so that its start-up and
the index are done), quellmere's account is locked (ALTER USER ... ACCOUNT LOCK) and its connection ended, so that
it cannot store while the server stays up with its buffer pool as warm as for the ceiling; the simulator sends $pace_uplinks
uplinks at $pace_rate/s ($gateways gateways, $devices devices of their own, one uplink per PUSH_DATA), each answered and
journalled meanwhile; then the account is unlocked. Its position in quellmere_journal
(the sequence number of the last stored uplink, committed with each batch) is read every 50 ms on one kept
connection. Pace: the uplinks stored from the first change of the position after the restart to the moment it
reaches its final value, over that time (the batch of the first change is not counted). First store: seconds
from the unlock to that first change (quellmere's reconnect wait, at most 5 s, and its first
batch). Ceiling: quellmere-bench-db's pipeline rate as in section 1, at the same size, measured again right before
this run (in brackets its server CPU µs per uplink): this machine's speed drifts over minutes (the server's CPU
for the same work differs by half between runs), so the pace is compared with the server as it was then;
section 1's figure beside it. Before the ceiling and before the unlock, the server has purged what earlier
runs left (its history list). CPU: user + system time of
quellmere (all threads) and of mariadbd between the two moments, per uplink stored, and as shares of one core
(other: the rest of the machine's busy time, other programs and this script's reading of the position; the
writer waits for each batch's answer, so that it and the server's thread for it take turns); uplinks per transaction
from Com_commit; pages read: those mariadbd read from disk meanwhile, in all / because a statement missed them in
the buffer pool.
The position's changes are in build/bench/run/run*/position.samples (µs since the epoch, position). Stored: sum of packet_counter after the drain less
before; devices exact / short / over / missing as in section 2; lost = sent - stored.

| pre-filled devices | backlog uplinks | first store (s) | timed: uplinks in s | pace (uplinks/s) | ceiling right before (uplinks/s) | ceiling of section 1 | ratio pace / ceiling right before | CPU µs/uplink quellmere / mariadbd | % of a core: quellmere / mariadbd / other | uplinks per transaction | pages read: all / misses | stored | devices exact / short / over / missing | lost |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${pace_rows}
${pace_baseline_text}Live saturation: a loaded forwarder sends several entries in one PUSH_DATA; $pace_bundle entries per PUSH_DATA
(--bundle $pace_bundle) at $pace_live_rate entries/s offered for $pace_live_seconds s, $ramp_prefill devices pre-filled,
otherwise as in section 3 (stored/s: stored over the time from the simulator's start to the last change of
the stored count; CPU: quellmere's per stored uplink; % of a core over the run). Achieved send rate: what the
simulator reached.

| pre-filled devices | offered entries/s | entries per PUSH_DATA | achieved send rate | datagrams sent / answered | uplinks sent | stored | lost | stored/s | ceiling (uplinks/s) | ratio to ceiling | % of a core: quellmere / mariadbd / simulator | CPU µs/uplink | uplinks per transaction | PUSH_ACK p99 (ms) | kernel drops (proc / log) | queue drops |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${pace_live_rows}
## 5. Answers while the database hangs or is down

$fault_rate uplinks/s from $gateways gateways on $fault_prefill pre-filled devices; after ${fault_lead} s the server is
frozen with SIGSTOP (hangs) or stopped with tools/mariadb-private.sh stop (down) for $fault_seconds s, then
continued or started again; the simulator goes on for ${fault_tail} s more. PUSH_ACK latency of the datagrams
sent before the fault and during it; stored: after the database is back and the storing has ended;
"backlog stored in": time from the database's return until the table holds every uplink sent before it.

| database | fault (s) | PUSH_ACK before: p50 / p99 / max (ms) | datagrams during | PUSH_ACK during: p50 / p99 / max (ms) | unanswered during | uplinks sent | stored | devices exact / short / over / missing | backlog stored in (s) | queue drops |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${fault_rows}
## 6. Answers right after a full 64 KiB datagram

Gateway 0 sends one PUSH_DATA of minimal entries (each \`{"data":"..."}\` with a 13-byte frame) 1.5 s into
a stream of $big_rate uplinks/s from $gateways other gateways that also send PULL_DATA every 50 ms; latency
of the stream's answers (PUSH_ACK and PULL_ACK) before the big datagram and in the 1 s after it (count
in brackets), and whether every entry of the big one was stored.

| datagram bytes | entries | its PUSH_ACK (ms) | entries stored | stream before: p50 / p99 / max (ms) | stream 1 s after: p50 / p99 / max (ms) | unanswered after | stream devices exact / short / over / missing |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${big_rows}

## 7. Decoding path per datagram

Google Benchmark (Debian's libbenchmark), CPU time. One PUSH_DATA with 1 or 8 complete rxpk entries; the
eight-entry one is split and each entry decoded as its own single-entry datagram, as the program does.
The four single steps are timed on the single-entry datagrams (for eight entries: over the eight
datagrams built from the entries, splitting not included); the whole path includes the splitting and
the building of each entry's datagram. Debian's library prints a warning that it was built as DEBUG
(without NDEBUG); the timed code is this project's, compiled as Release.

| benchmark | entries | ns per datagram | ns per entry |
| --- | ---: | ---: | ---: |
${decode_rows}

## 8. Relay mode

The simulator's $gateways gateways at $relay_rate datagrams/s (PUSH_DATA, one uplink each, and PULL_DATA every 5 s per
gateway) for $relay_seconds s, open loop: first straight to an acknowledge-only server (quellmere-bench-ack on
127.0.0.1:$ack_port) alone; then through quellmere in relay mode (\`[Relay]\` to that server; log level $loglevel,
storing as usual) while $gateways other simulated gateways send the same traffic straight to the server, so that the
direct and the relayed round trips are measured on the same busy machine. Round trip: from the gateway's send
to its receipt of the server's answer (PUSH_ACK and PULL_ACK). Server answered: the answers the server sent (in
the second run, for both simulators); gateway answered: those that reached the gateway. Relay counts (quellmere's
"Relay stopped" line): up / down / dropped / failed. p99 added by the relay (relayed less direct at the same
time): $relay_p99_added ms. In the relayed run: $relay_stored_note.

| path | datagrams sent | sent/s | server answered | gateway answered | unanswered | round trip p50 / p99 / max (ms) | relay up / down / dropped / failed |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${relay_rows}
Many gateways at once, straight to the server and then through quellmere, which has an upstream socket for
each: open loop at the rate given over all of them for $relay_seconds s, the gateways' PULL_DATA spread over the
5 s interval (--pull-spread) as forwarders started at different times send them. Open files: quellmere's descriptors at the end less before the traffic. Memory: VmRSS
before the traffic / at its end / VmHWM (MiB), and the VmRSS growth per gateway (bytes); kernel: the slab objects
of one UDP socket (socket, inode, file; /proc/slabinfo), which are not part of VmRSS.

| path | gateways | rate | datagrams sent | sent/s | server answered | gateway answered | unanswered | round trip p50 / p99 / max (ms) | relay up / down / dropped / failed | open files added | memory (MiB) | VmRSS per gateway (B) | kernel per socket (B) |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${many_rows}

## 9. Faults with the journal: the database down or hanging, quellmere stopped or killed

${journal_rate:-1000} uplinks/s from $gateways gateways and ${journal_devices:-500} devices of their own, on ${journal_prefill:-100000} pre-filled devices (a
fresh table and a fresh journal for each run); one simulator stream runs ${journal_lead:-10} s before the fault, through it, and
at least ${journal_tail:-20} s after it. The faults: the database stopped (tools/mariadb-private.sh stop, started again after
${journal_down_seconds:-60} s); the database hanging (mariadbd frozen with SIGSTOP for ${journal_hang_seconds:-30} s, then SIGCONT: connections are
accepted, nothing is answered); quellmere stopped with SIGTERM, and quellmere killed with SIGKILL, each started
again ${journal_restart_pause:-1} s after it ended. Fault (s): from the fault's start until the database answers again or the new
quellmere listens. The last run, "database hangs while the backlog is stored": the database stopped for ${journal_catchup_down:-20} s
and started, then, once quellmere stores its backlog in full batches, frozen for ${journal_catchup_hang:-7} s, longer than
quellmere's 5 s read timeout, so that quellmere gives up on a batch the server still holds and connects anew
just as the server resumes it.

Expected are the acknowledged uplinks: those whose PUSH_DATA got its PUSH_ACK. Datagrams sent while no quellmere
runs get none (unanswered) and are not expected to be stored. Stored: sum of packet_counter after the run less
before; rows: new rows against the devices with acknowledged uplinks; devices exact / short / over / missing:
each device's packet_counter against its acknowledged frames. Lost: acknowledged frames not counted (the
devices' shortfalls added up); over: frames counted beyond the acknowledged ones (in brackets: beyond all frames
sent, which only storing twice gives). A frame stored twice raises packet_counter only when a later frame of its
device was stored in between: with ${journal_devices:-500} devices any 1,000 consecutive uplinks (a full batch) hold two frames of
each device, so a batch stored twice shows. PUSH_ACK before: datagrams sent before the fault; during: those sent
within the fault (their count, unanswered ones in brackets). Backlog stored in: from the fault's end until the
table holds every acknowledged uplink sent before it, less the lost ones ("≤": at the first reading of the
stored count, every ${journal_sample:-0.2} s).

| fault | fault (s) | uplinks sent | acknowledged = expected | unanswered | stored | rows | devices exact / short / over / missing | lost | over (beyond sent) | PUSH_ACK before: p50 / p99 / max (ms) | datagrams during (unanswered) | PUSH_ACK during: p50 / p99 / max (ms) | backlog stored in (s) |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${journal_rows}
quellmere's own account: its memory (VmRSS) at the start and at the end of a database fault; the journal
folder's size at the end of a database fault, or right after quellmere ended; its stop lines ("Stopped: N
uplinks stored, M left in the journal." as N+M, one per quellmere that was stopped); what a new start found
("Journal: M uplinks of an earlier run ..."); the position committed in quellmere_journal when quellmere ended
and at the end of the run (sequence numbers count each uplink of the journal once, so the final position is the
number of uplinks that reached the journal); the uplinks the writers stored by their own count (more than the
final position would be uplinks stored twice; fewer are batches that the server committed after quellmere had
given up waiting for it, and that quellmere then found committed); the acknowledged uplinks sent in the last ${journal_flush_ms:-50} ms before
SIGKILL (what the crash may lose); lines on torn or unreadable journal records; "DB Connection Error" lines.

| fault | memory at fault start / end (MiB) | journal (MiB) | quellmere's end and new start | stop lines | left at the new start | journal position at the end of quellmere / of the run | stored by the writers | acknowledged in the last ${journal_flush_ms:-50} ms | torn records | connection errors |
| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${journal_detail_rows}
What it shows:

${journal_notes}
## 10. Fuzzing

Every libFuzzer target that fuzz/run.sh builds, run through fuzz/run.sh (bench/fuzz.sh), two at a time on the
machine's $cores cores, each long enough for at least ${BENCH_FUZZ_EXECUTIONS:-10000000} executions by the rate of a calibration run of
${BENCH_FUZZ_CALIBRATE:-10} s (times ${BENCH_FUZZ_MARGIN:-1.2}, at most ${BENCH_FUZZ_MAX_SECONDS:-3600} s per target in all); a target that ends below that runs again
for the rest at the rate of its last run, within the same cap (rates fall as the corpus grows and when both
cores are busy). Executions and seconds (wall time in brackets) added up over a target's runs, executions per
second over them, libFuzzer's coverage at the end of a run (cov: edges, ft: features; the highest of the runs),
and crashes (inputs that crashed, timed out or ran out of memory are kept in build/bench/run/fuzz/artifacts/).
$fuzz_note

| target | executions | seconds | exec/s | cov / ft | crashes |
| --- | ---: | ---: | ---: | ---: | --- |
${fuzz_rows}

## 11. Metrics and health: the gateway link while /metrics is scraped

Three runs of quellmere in a row, each at ${http_rate:-5000} uplinks/s from $gateways gateways for ${http_seconds:-60} s on a fresh table of
${http_prefill:-100000} devices (otherwise as section 2): without an \`[HTTP]\` section (no server, no metrics: as before they
existed); with \`[HTTP]\` on loopback and nobody asking; and with \`[HTTP]\` scraped every second by a private
Prometheus (tools/prometheus-private.sh) while one client asks for /metrics ${http_hammer_rate:-100} times a second on a kept
connection (curl --rate), another sends requests with a 40 KB header 10 times a second (431), and
${http_slow:-8} clients hold connections open with half a request (closed by the server after 10 s idle, then opened
anew). Stored: sum of packet_counter after the run less before; /metrics stored: quellmere_uplinks_stored_total
at the end of the run (the same uplinks).

| run | uplinks sent | sent/s | PUSH_ACK p50 / p99 / max (ms) | unanswered | stored | lost | devices exact / short / over / missing | stored/s | kernel drops | /metrics stored | VmRSS (MiB) |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${http_rows}
CPU per stored uplink (µs), user + system: quellmere in all; its receive thread (which also counts the
metrics of the link); its writer, journal and console threads (which count the store metrics); its HTTP
threads (MHD-listen and one MHD-connection per connection: what quellmere spent beyond its long-lived threads);
mariadbd; and quellmere's share of one core over the run.

| run | quellmere | receive thread | writer and others | HTTP threads | mariadbd | quellmere % of a core |
| --- | ---: | ---: | ---: | ---: | ---: | ---: |
${http_cpu_rows}
The HTTP clients of the scraped run: /metrics requests asked for at the rate given, sent, answered with 200, and
their time (curl's time_total); oversized requests sent and answered with 431; slow clients; Prometheus's
successful scrapes of those due over the run (sum and count of \`up\`) and their mean time; the size of one
exposition.

| /metrics rate (1/s) | sent | 200 | time p50 / p99 (ms) | oversized sent | 431 | slow clients | scrapes up / due | scrape time (ms) | exposition (bytes) |
| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${http_client_rows}
The counting alone, without the noise of whole runs (quellmere-bench-metrics, Google Benchmark, CPU time): what the
receive thread adds per PUSH_DATA of one uplink (the datagram by type and gateway, its answer, the uplink's
operator, the entry counts, the kernel's drop count, the gateway table's tick), what the writer adds per uplink of
a batch of 1,000 (the batch time, the store delay), and one /metrics answer written whole (every family, 10
gateways, 8 operators, the process metrics read from /proc).

| what | ns | bytes |
| --- | ---: | ---: |
${http_micro_rows}
## 12. History

${history_section}

## 14. Dashboard at a million devices

${dashboard_section}

## 15. /health with 100 slow HTTP clients

${slowhttp_section}

## 16. A flood of new gateway EUIs beside ordinary traffic

Part "flood" (bench/flood.sh). Per program (a baseline given in BENCH_FLOOD_BASELINE first, then this tree's), two
runs and more on a fresh table of ${flood_prefill:-100000} devices each, with the default settings (\`[History]\` on): quiet,
${flood_uplinks:-1000} uplinks/s from $gateways simulated gateways for ${flood_seconds:-100} s; flood, the same while quellmere-bench-flood
sends PULL_DATA over the same time, each from an EUI never seen before, one run per rate (${flood_rates:-3000 6000} per
second). Datagrams: every datagram
sent (PUSH_DATA and PULL_DATA of the simulator, PULL_DATA of the flood) and those answered within
$((answer_timeout_ms / 1000)) s; share: answered / sent. PUSH_ACK latency of the simulator's datagrams over the run and from
${flood_full_after:-70} s on (by then the gateway tracker holds its maximum in either program); ratio: the flood run's PUSH_ACK
p99 over the quiet run's of the same program (target: at most 2). Flood: PULL_DATA sent / answered and their
PULL_ACK latency over the run and from ${flood_full_after:-70} s on. Stored: sum of packet_counter after the run less
before; lost = sent - stored.

| program | run | datagrams | answered | share | PUSH_ACK p50 / p99 / max (ms) | from ${flood_full_after:-70} s: p50 / p99 / max (ms) | p99 ratio to quiet | flood sent / answered | flood PULL_ACK p50 / p99 / max (ms) | from ${flood_full_after:-70} s (ms) | uplinks sent | stored | lost |
| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${flood_rows}
Shares of one core over the run: quellmere's receive thread (receive, answer, decode, track gateways), its
other threads (the writer, the journal, the console), mariadbd, and other programs (the machine's busy time less
quellmere's, mariadbd's and the two senders'; the machine has $cores cores); datagrams answered but not decoded
(decoding 16 MiB behind), gateway reports and uplinks dropped for a full queue, kernel drops (quellmere's log
lines); VmRSS at the end of the run (MiB).

| program | run | receive thread % | other threads % | mariadbd % | other programs % | not decoded | reports dropped | uplinks dropped | kernel drops | VmRSS (MiB) |
| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${flood_cpu_rows}

## 17. The dashboard at 100,000 gateways and ten million devices

${scale_section}

## What limits the rate now

(To be filled in from the figures above: where the CPU goes — quellmere's receive and writer threads,
mariadbd, the simulator — against the $cores cores, and which one runs out first as the offered rate grows.)

Storing pace against the ceiling (section 4; the target is 0.8 of it): $pace_summary.
EOF
)
echo "$report"
echo "$report" >"$results"
log "written to $results; the runs' files are in $work"
