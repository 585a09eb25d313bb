# The part "slowhttp" of bench/run.sh, sourced by it (it uses run.sh's helpers
# and settings; run it as BENCH_PARTS=slowhttp bash bench/run.sh, inside a
# network namespace as run.sh says): does /health keep answering while slow
# HTTP clients hold connections, and do they disturb the gateway link?
# One run of quellmere with [HTTP] on loopback, on a fresh table of
# BENCH_SLOWHTTP_PREFILL devices, while the simulator sends BENCH_SLOWHTTP_RATE
# uplinks/s throughout; two phases of BENCH_SLOWHTTP_SECONDS each:
#   baseline  a probe asks /health from 127.0.0.4 5 times a second, each time
#             on a new connection (as a container's probe does);
#   slow      the same probe, while quellmere-slowhttp holds
#             BENCH_SLOWHTTP_CLIENTS connections from two addresses (127.0.0.2
#             and 127.0.0.3, half each), each sending a byte of a request's
#             head every second and never its end, and opening it again when
#             it is closed.
# Figures per phase: /health's answers (200 of asked) and their answer time
# (p50, p99, max), PUSH_ACK latency (p50, p99, max) of the datagrams sent in it; of
# the slow phase: what became of the slow connections.
# Sets slowhttp_section, the section of the report.
#
# Tunable through the environment (defaults in brackets):
#   BENCH_SLOWHTTP_SECONDS [40]  BENCH_SLOWHTTP_CLIENTS [100]  BENCH_SLOWHTTP_RATE [1000]
#   BENCH_SLOWHTTP_PREFILL [100000]  BENCH_SLOWHTTP_PORT [19172]

slow_seconds=${BENCH_SLOWHTTP_SECONDS:-40}
slow_clients=${BENCH_SLOWHTTP_CLIENTS:-100}
slow_rate=${BENCH_SLOWHTTP_RATE:-1000}
slow_prefill=${BENCH_SLOWHTTP_PREFILL:-100000}
slow_port=${BENCH_SLOWHTTP_PORT:-19172}
slow_probe_rate=5

[ -x "${slowhttp:-}" ] || die "quellmere-slowhttp was not built"
command -v curl >/dev/null || die "the part slowhttp needs curl (tools/install-deps.sh installs it)"

# slow_probe OUT: asks /health from 127.0.0.4 five times a second for
# slow_seconds, a new connection each time; one line per request: the HTTP
# status (000: no answer) and the seconds it took.
slow_probe() {
  local count=$((slow_probe_rate * slow_seconds))
  stdbuf -oL curl -s -o /dev/null --interface 127.0.0.4 --max-time 5 --rate "$slow_probe_rate/s" \
    -H 'Connection: close' -w '%{http_code} %{time_total}\n' \
    "http://127.0.0.1:$slow_port/health?n=[1-$count]" >"$1" 2>&1 9>&- || true
}

# slow_row LABEL PROBE FROM TO: a row of the table for a phase.
slow_row() {
  local label=$1 probe=$2 from=$3 to=$4 asked ok h50 h99 hmax p50 p99 pmax n miss
  asked=$(grep -c '' "$probe" || true)
  ok=$(grep -c '^200 ' "$probe" || true)
  local answered="-"
  if [ "$ok" -gt 0 ]; then
    read -r h50 h99 hmax _ <<<"$(awk '$1 == 200 {printf "%d\n", $2 * 1e6}' "$probe" | percentiles)"
    answered="$(ms "$h50") / $(ms "$h99") / $(ms "$hmax")"
  fi
  read -r p50 p99 pmax n miss <<<"$(window_latency "$sdir/gwsim.lat" "$from" "$to" push)"
  slow_rows+="| $label | $ok / $asked | $answered | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $miss of $n |"$'\n'
}

run_index=$((run_index + 1))
sdir=$work/run$run_index
mkdir -p "$sdir"
log "run $run_index (slowhttp): /health with and without $slow_clients slow clients, $slow_seconds s each, $slow_rate uplinks/s"
prefill "$slow_prefill" none >/dev/null
wait_purged >/dev/null
http_listen=127.0.0.1:$slow_port start_quellmere "$sdir"
slow_total=$((2 * slow_seconds + 10))
run_gwsim "$sdir/gwsim" --gateways "$gateways" --devices "$devices" --seed "$run_index" --rate "$slow_rate" \
  --duration "$slow_total" --latency-log "$sdir/gwsim.lat" &
slow_gwsim=$!
bg_pids+=("$slow_gwsim")
sleep 2
slow_rows=""
s0=$(now_us)
slow_probe "$sdir/baseline.txt"
s1=$(now_us)

"$slowhttp" --port "$slow_port" --sources 127.0.0.2,127.0.0.3 --per-address $((slow_clients / 2)) --interval-ms 1000 \
  >"$sdir/slowhttp.kv" 2>"$sdir/slowhttp.err" 9>&- &
slow_pid=$!
bg_pids+=("$slow_pid")
sleep 2  # every slow client has connected (spread over the first second)
s2=$(now_us)
slow_probe "$sdir/slow.txt"
s3=$(now_us)
kill "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
wait "$slow_gwsim" || true
# The simulator writes its latency log when it ends.
slow_row "baseline: no slow clients" "$sdir/baseline.txt" "$s0" "$s1"
slow_row "$slow_clients slow clients from 2 addresses" "$sdir/slow.txt" "$s2" "$s3"
kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$sdir/quellmere.log")"
stop_quellmere

slow_opened=$(kv opened "$sdir/slowhttp.kv")
slow_closed=$(kv closed_by_server "$sdir/slowhttp.kv")
slow_longest=$(kv longest_kept_ms "$sdir/slowhttp.kv")
slow_open_end=$(kv open_now "$sdir/slowhttp.kv")
slow_sent=$(kv sent_uplinks "$sdir/gwsim.kv")
log "slowhttp: $(tr '\n' ' ' <"$sdir/slowhttp.kv")"

slowhttp_section=$(cat <<EOF
quellmere with [HTTP] on 127.0.0.1:$slow_port, $slow_prefill devices pre-filled; the simulator sends $slow_rate uplinks/s
from $gateways gateways throughout ($slow_sent uplinks). Each phase $slow_seconds s: a probe asks \`/health\` from 127.0.0.4
$slow_probe_rate times a second, each time on a new connection (curl, \`Connection: close\`, 5 s timeout); in the second
phase quellmere-slowhttp holds $slow_clients connections from 127.0.0.2 and 127.0.0.3 (half each), each sending a byte of a
request's head every second and never its end, and connecting again whenever it is closed.

| phase | /health 200 of asked | /health answered in, p50 / p99 / max ms | PUSH_ACK p50 / p99 / max ms | PUSH_DATA unanswered |
| --- | ---: | ---: | ---: | ---: |
${slow_rows}
The slow clients: $slow_opened connections opened, $slow_closed closed by quellmere, the longest kept after sending
bytes $slow_longest ms, $slow_open_end open at the end.
EOF
)
