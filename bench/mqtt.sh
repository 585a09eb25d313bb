#!/usr/bin/env bash
# The MQTT feed's cost on the gateway link, standalone: quellmere at
# BENCH_MQTT_RATE uplinks/s from 10 simulated gateways (quellmere-gwsim, open
# loop) for BENCH_MQTT_SECONDS, once without [MQTT], once with the feed at
# QoS 0 and once at QoS 1, each on a fresh database, with a private MariaDB
# and a private Mosquitto on loopback and one mosquitto_sub taking every
# message at the feed's QoS. Per run: the PUSH_ACK latency (p50 / p99 / max),
# answers missing, the storing pace (uplinks stored per second from the first
# sent to the last stored), the messages the feed published and dropped (its
# /metrics), those the subscriber got and per second, and quellmere's CPU per
# uplink (all its threads). [HTTP] is on in every run, for the feed's figures;
# nobody asks it during the traffic. Prints one table in the form
# of bench/RESULTS.md.
#
#   unshare -n bash -c 'ip link set lo up; bash bench/mqtt.sh [BUILD_DIR]'
#
# BUILD_DIR holds quellmere and tools/quellmere-gwsim (build/test by default).
# UDP port 1700 is one per machine: hence the network namespace. Every server
# and process started here is stopped however the run ends.
#   BENCH_MQTT_RATE [5000]  BENCH_MQTT_SECONDS [30]  BENCH_MQTT_MODES ["off 0 1 down"]
#   (down: the feed on at QoS 0 with the broker stopped: what the feed costs
#   the program when everything is dropped)
#   BENCH_MQTT_DB_PORT [13191]  BENCH_MQTT_BROKER_PORT [11883]
#   BENCH_MQTT_SUBSCRIBER [yes]   no: nobody subscribes (the broker's own work only)
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
rate=${BENCH_MQTT_RATE:-5000}
seconds=${BENCH_MQTT_SECONDS:-30}
modes=${BENCH_MQTT_MODES:-off 0 1 down}
db_port=${BENCH_MQTT_DB_PORT:-13191}
broker_port=${BENCH_MQTT_BROKER_PORT:-11883}
http_port=19171
work=$root/build/bench-mqtt
clk_tck=$(getconf CLK_TCK)

log() { echo "bench-mqtt: $*" >&2; }
die() { log "$*"; exit 1; }

[ -x "$build/quellmere" ] && [ -x "$build/tools/quellmere-gwsim" ] || die "no quellmere and quellmere-gwsim in $build"
rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/tools/mosquitto-private.sh" stop "$work/broker" >/dev/null 2>&1 || true
  bash "$root/tools/mariadb-private.sh" stop "$work/db" >/dev/null 2>&1 || true
}
trap cleanup EXIT

bash "$root/tools/mariadb-private.sh" start "$work/db" "$db_port" >/dev/null
bash "$root/tools/mariadb-private.sh" sql "$work/db" -e "
  CREATE USER IF NOT EXISTS 'bench'@'127.0.0.1' IDENTIFIED BY 'bench';
  GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1';"
sql() { bash "$root/tools/mariadb-private.sh" sql "$work/db" -N -B -e "$1"; }
bash "$root/tools/mosquitto-private.sh" start "$work/broker" "$broker_port" >/dev/null

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now_s() { echo "$EPOCHREALTIME"; }

rows=""
for mode in $modes; do
  dir=$work/run-$mode
  mkdir -p "$dir"
  sql "DROP DATABASE IF EXISTS bench_mqtt; CREATE DATABASE bench_mqtt;"
  cat >"$dir/config.ini" <<CONF
[Database]
host = 127.0.0.1
port = $db_port
user = bench
password = bench
dbname = bench_mqtt

[Application]
loglevel = 1

[HTTP]
listen = 127.0.0.1:$http_port
CONF
  sub=
  qos=$mode
  if [ "$mode" = down ]; then
    qos=0
    bash "$root/tools/mosquitto-private.sh" stop "$work/broker" >/dev/null
  fi
  if [ "$mode" != off ]; then
    printf '\n[MQTT]\nhost = 127.0.0.1\nport = %s\nqos = %s\n' "$broker_port" "$qos" >>"$dir/config.ini"
    if [ "${BENCH_MQTT_SUBSCRIBER:-yes}" = yes ] && [ "$mode" != down ]; then
      stdbuf -oL mosquitto_sub -p "$broker_port" -q "$mode" -t '#' >"$dir/messages.txt" 2>&1 &
      sub=$!
      pids+=("$sub")
    fi
  fi
  (cd "$dir" && exec "$build/quellmere" </dev/null >"$dir/quellmere.log" 2>&1) &
  qpid=$!
  pids+=("$qpid")
  for _ in $(seq 1 300); do
    [ -n "$(ss -Hlun 'sport = :1700')" ] && break
    kill -0 "$qpid" 2>/dev/null || die "quellmere ended at start: $(tail -n 5 "$dir/quellmere.log")"
    sleep 0.1
  done
  sleep 1
  m0=0
  if [ -n "$sub" ]; then m0=$(wc -l <"$dir/messages.txt"); fi
  c0=$(cpu_ticks "$qpid")
  t0=$(now_s)
  log "mode $mode: $rate uplinks/s for $seconds s"
  "$build/tools/quellmere-gwsim" --gateways 10 --devices 5000 --rate "$rate" --duration "$seconds" --seed 7 \
    --kv --latency-log "$dir/latency.txt" >"$dir/gwsim.txt" 2>&1 || true
  sent=$(sed -n 's/^sent_uplinks=//p' "$dir/gwsim.txt")
  [ -n "$sent" ] || die "gwsim gave no figures: $(tail -n 5 "$dir/gwsim.txt")"
  stored=0
  for _ in $(seq 1 1200); do
    stored=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM bench_mqtt.devicelog;")
    [ "$stored" -ge "$sent" ] && break
    sleep 0.1
  done
  t_stored=$(now_s)
  c1=$(cpu_ticks "$qpid")
  messages="-"
  per_s="-"
  published="-"
  dropped="-"
  if [ "$mode" != off ]; then
    metrics=$(curl -s --max-time 5 "http://127.0.0.1:$http_port/metrics") || metrics=""
    published=$(sed -n 's/^quellmere_mqtt_messages_published_total //p' <<<"$metrics")
    dropped=$(sed -n 's/^quellmere_mqtt_messages_dropped_total //p' <<<"$metrics")
  fi
  if [ -n "$sub" ]; then
    sleep 1
    m1=$(wc -l <"$dir/messages.txt")
    messages=$((m1 - m0))
    per_s=$(awk -v m="$messages" -v a="$t0" -v b="$t_stored" 'BEGIN {printf "%.0f", m / (b - a)}')
  fi
  read -r p50 p99 pmax missing <<<"$(awk '$3 == "push" { if ($2 < 0) miss++; else print $2 } END { print "M", miss + 0 }' "$dir/latency.txt" |
    sort -n | awk '/^M/ {m = $2; next} {v[n++] = $1} END {
      printf "%.2f %.2f %.2f %d\n", v[int(n * 0.5)] / 1000, v[int(n * 0.99)] / 1000, v[n - 1] / 1000, m }')"
  figures=$(awk -v s="$stored" -v a="$t0" -v b="$t_stored" -v c="$((c1 - c0))" -v t="$clk_tck" -v n="$sent" 'BEGIN {
    printf "%.0f %.1f", s / (b - a), c / t * 1e6 / n }')
  read -r pace cpu <<<"$figures"
  kill "$qpid"
  wait "$qpid" 2>/dev/null || true
  if [ -n "$sub" ]; then kill "$sub" 2>/dev/null || true; wait "$sub" 2>/dev/null || true; fi
  if [ "$mode" = down ]; then bash "$root/tools/mosquitto-private.sh" start "$work/broker" "$broker_port" >/dev/null; fi
  case "$mode" in off) label="no [MQTT]" ;; down) label="[MQTT] QoS 0, broker down" ;; *) label="[MQTT] QoS $mode" ;; esac
  rows+="| $label | $sent | $p50 / $p99 / $pmax | $missing | $stored | $pace | $published | $dropped | $messages | $per_s | $cpu |"$'\n'
  log "$label: sent $sent, PUSH_ACK ms $p50 / $p99 / $pmax, missing $missing, stored $stored, pace $pace/s, published $published, dropped $dropped, received $messages ($per_s/s), CPU $cpu us/uplink"
done

cat <<TABLE
| Run | Uplinks sent | PUSH_ACK ms p50 / p99 / max | Answers missing | Stored | Storing pace /s | Published | Dropped | Subscriber received | Received /s | quellmere CPU µs / uplink |
|---|---|---|---|---|---|---|---|---|---|---|
$rows
TABLE
