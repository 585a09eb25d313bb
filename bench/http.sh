# The part "http" of bench/run.sh, sourced by it (it uses run.sh's helpers and
# settings): does serving /metrics and /health disturb the gateway link?
# Three runs of quellmere, each at BENCH_HTTP_RATE uplinks/s for
# BENCH_HTTP_SECONDS on a fresh table of BENCH_HTTP_PREFILL devices:
#   off      no [HTTP] section: no server and no metrics, as before they existed;
#   idle     [HTTP] on loopback, nobody asks;
#   scraped  [HTTP] scraped every second by a private Prometheus
#            (tools/prometheus-private.sh), while a client asks for /metrics
#            BENCH_HTTP_HAMMER_RATE times a second on one kept connection, and
#            hostile clients keep BENCH_HTTP_SLOW connections open with half a
#            request and send oversized requests (431) 10 times a second.
# Figures per run: PUSH_ACK latency, the storing pace, lost uplinks, kernel
# drops, and the CPU per stored uplink of quellmere's threads (the receive
# thread, the writer and the other long-lived threads, and the HTTP server's
# threads: whatever quellmere spent beyond its long-lived threads, since the
# connection threads come and go).
#
# Tunable through the environment (defaults in brackets):
#   BENCH_HTTP_RATE [5000]  BENCH_HTTP_SECONDS [60]  BENCH_HTTP_PREFILL [100000]
#   BENCH_HTTP_HAMMER_RATE [100]  BENCH_HTTP_SLOW [8]  BENCH_HTTP_PROMETHEUS_PORT [19190]
#   BENCH_HTTP_MODES ["off idle scraped"]

http_rate=${BENCH_HTTP_RATE:-5000}
http_seconds=${BENCH_HTTP_SECONDS:-60}
http_prefill=${BENCH_HTTP_PREFILL:-100000}
http_hammer_rate=${BENCH_HTTP_HAMMER_RATE:-100}
http_slow=${BENCH_HTTP_SLOW:-8}
http_prom_port=${BENCH_HTTP_PROMETHEUS_PORT:-19190}
http_modes=${BENCH_HTTP_MODES:-off idle scraped}
http_port=19170
http_rows=""
http_cpu_rows=""
http_client_rows=""

command -v curl >/dev/null || die "the part http needs curl (tools/install-deps.sh installs it)"
command -v prometheus >/dev/null || die "the part http needs prometheus (tools/install-deps.sh installs it)"

# CPU ticks of quellmere "all long-lived receive": all its threads, dead ones
# included (the process's own count), and those of its threads that live for
# the whole run (every thread but the HTTP server's, named MHD-*), the main
# thread (the receive loop) apart.
http_ticks() {
  local pid=$1 task all kept=0 comm
  all=$(cpu_ticks "/proc/$pid/stat")
  for task in /proc/"$pid"/task/*; do
    comm=$(<"$task/comm") || continue
    [[ "$comm" == MHD-* ]] && continue
    kept=$((kept + $(cpu_ticks "$task/stat")))
  done
  echo "$all $kept $(cpu_ticks "/proc/$pid/task/$pid/stat")"
}

# http_run MODE: one run; appends its rows.
http_run() {
  local mode=$1
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index (http, $mode): $http_rate uplinks/s for $http_seconds s, $http_prefill pre-filled devices"
  prefill "$http_prefill" none >/dev/null
  wait_purged >/dev/null
  if [ "$mode" = off ]; then
    start_quellmere "$dir"
  else
    http_listen=127.0.0.1:$http_port start_quellmere "$dir"
  fi
  local id0 sum0
  read -r sum0 id0 <<<"$(sql "SELECT COALESCE(SUM(packet_counter), 0), COALESCE(MAX(id), 0) FROM devicelog;")"

  local clients=() promdir=$dir/prometheus
  if [ "$mode" = scraped ]; then
    bash "$root/tools/prometheus-private.sh" start "$promdir" "$http_prom_port" "127.0.0.1:$http_port" >"$dir/prometheus.out" 2>&1 \
      || die "the private Prometheus did not start: $(tail -n 5 "$dir/prometheus.out")"
    # Requests numbered in the URL's query (ignored by quellmere), so that one
    # curl sends them all on one kept connection at the rate given.
    local count=$((http_hammer_rate * (http_seconds + 30)))
    # stdbuf: curl's lines reach the file as they are written, also when the
    # run ends it.
    stdbuf -oL curl -s -o /dev/null --rate "$http_hammer_rate/s" -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$http_port/metrics?n=[1-$count]" >"$dir/hammer.txt" 2>&1 9>&- &
    clients+=($!)
    stdbuf -oL curl -s -o /dev/null --rate 10/s -w '%{http_code}\n' -H "X-Big: $(head -c 40000 /dev/zero | tr '\0' x)" \
      "http://127.0.0.1:$http_port/metrics?n=[1-$((10 * (http_seconds + 30)))]" >"$dir/oversized.txt" 2>&1 9>&- &
    clients+=($!)
    local i
    for ((i = 0; i < http_slow; i++)); do
      # Half a request, then nothing: the server closes it after 10 s idle,
      # and the client opens the next.
      bash -c 'while :; do exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0; printf "GET /metrics HTTP/1.1\r\nHost: x\r\n" >&3; sleep 11 & wait $!; exec 3>&-; done' \
        _ "$http_port" >/dev/null 2>&1 9>&- &
      clients+=($!)
    done
    bg_pids+=("${clients[@]}")
  fi

  local dbpid q0 k0 r0 d0 t0
  dbpid=$(db_pid)
  read -r q0 k0 r0 <<<"$(http_ticks "$qpid")"
  d0=$(cpu_ticks "/proc/$dbpid/stat")
  t0=$(now_us)
  run_gwsim "$dir/gwsim" --gateways "$gateways" --devices "$devices" --seed "$run_index" --rate "$http_rate" \
    --duration "$http_seconds" --expect "$dir/expect.tsv" --latency-log "$dir/gwsim.lat"
  local sent last stored_run
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  read -r last stored_run <<<"$(wait_stored "$id0" "$sent")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$dir/quellmere.log")"
  local q1 k1 r1 d1 t1 rss
  read -r q1 k1 r1 <<<"$(http_ticks "$qpid")"
  d1=$(cpu_ticks "/proc/$dbpid/stat")
  t1=$(now_us)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")

  local scrapes="-" scrape_ms="-" metrics_stored="-" exposition_bytes="-"
  if [ "$mode" != off ]; then
    local exposition
    exposition=$(curl -s --max-time 5 "http://127.0.0.1:$http_port/metrics") || exposition=""
    exposition_bytes=${#exposition}
    metrics_stored=$(sed -n 's/^quellmere_uplinks_stored_total //p' <<<"$exposition")
  fi
  if [ "$mode" = scraped ]; then
    local pid
    for pid in "${clients[@]}"; do kill_tree "$pid"; done
    for pid in "${clients[@]}"; do wait "$pid" 2>/dev/null || true; done
    # Scrapes over the run that succeeded, of those due, and their mean time.
    local window=$(((t1 - t0) / 1000000))
    scrapes=$(bash "$root/tools/prometheus-private.sh" query "$promdir" "sum_over_time(up{job=\"quellmere\"}[${window}s])" |
      sed -nE 's/.*"value":\[[0-9.]+,"([0-9.]+)"\].*/\1/p')
    scrapes="${scrapes:-?} / $(bash "$root/tools/prometheus-private.sh" query "$promdir" "count_over_time(up{job=\"quellmere\"}[${window}s])" |
      sed -nE 's/.*"value":\[[0-9.]+,"([0-9.]+)"\].*/\1/p')"
    scrape_ms=$(bash "$root/tools/prometheus-private.sh" query "$promdir" "avg_over_time(scrape_duration_seconds{job=\"quellmere\"}[${window}s]) * 1000" |
      sed -nE 's/.*"value":\[[0-9.]+,"([0-9.]+)"\].*/\1/p')
    scrape_ms=$(awk -v v="${scrape_ms:-0}" 'BEGIN {printf "%.2f", v}')
    bash "$root/tools/prometheus-private.sh" stop "$promdir" >/dev/null 2>&1 || true
    local hammer_n hammer_ok hammer_p50 hammer_p99 oversized_n oversized_431
    hammer_n=$(grep -c '' "$dir/hammer.txt" || true)
    hammer_ok=$(grep -c '^200 ' "$dir/hammer.txt" || true)
    read -r hammer_p50 hammer_p99 _ <<<"$(awk '$1 == 200 {printf "%d\n", $2 * 1e6}' "$dir/hammer.txt" | percentiles)"
    oversized_n=$(grep -c '' "$dir/oversized.txt" || true)
    oversized_431=$(grep -c '^431' "$dir/oversized.txt" || true)
    http_client_rows+="| $http_hammer_rate | $hammer_n | $hammer_ok | $(ms "$hammer_p50") / $(ms "$hammer_p99") | $oversized_n | $oversized_431 | $http_slow | $scrapes | $scrape_ms | $exposition_bytes |"$'\n'
  fi
  stop_quellmere

  local sum1 stored lost exact short over missing
  sum1=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;")
  stored=$((sum1 - sum0))
  lost=$((sent - stored))
  read -r exact short over missing <<<"$(check_devices "$dir/expect.tsv" "$id0")"
  local p50 p99 pmax nack missing_ack
  read -r p50 p99 pmax nack missing_ack <<<"$(window_latency "$dir/gwsim.lat" 0 99999999999999999 push)"
  local figures send_rate stored_rate all_us kept_us recv_us rest_us http_us db_us q_pct
  figures=$(awk -v sent="$sent" -v stored="$stored" -v t0="$t0" -v tl="$last" -v t1="$t1" \
      -v q="$((q1 - q0))" -v k="$((k1 - k0))" -v r="$((r1 - r0))" -v d="$((d1 - d0))" -v tck="$clk_tck" \
      -v send_rate="$(kv send_rate "$dir/gwsim.kv")" 'BEGIN {
        span = (tl - t0) / 1e6; sampled = (t1 - t0) / 1e6
        rate = span > 0 ? stored / span : 0
        per = stored > 0 ? 1e6 / tck / stored : 0
        printf "%.0f %.0f %.2f %.2f %.2f %.2f %.2f %.1f %.0f\n", send_rate, rate, q * per, k * per, r * per, (k - r) * per,
          (q - k) * per, d * per, 100 * q / tck / sampled }')
  read -r send_rate stored_rate all_us kept_us recv_us rest_us http_us db_us q_pct <<<"$figures"
  local kdrops
  kdrops=$(log_kernel_drops "$dir/quellmere.log")
  cat >"$dir/summary.txt" <<EOF
kind=http mode=$mode prefill=$http_prefill rate=$http_rate seconds=$http_seconds
sent_uplinks=$sent send_rate=$send_rate stored=$stored lost=$lost devices exact=$exact short=$short over=$over missing=$missing
ack_push_us p50=$p50 p99=$p99 max=$pmax count=$nack missing=$missing_ack stored_per_s=$stored_rate
cpu_us_per_uplink all=$all_us long_lived=$kept_us receive=$recv_us writer_and_others=$rest_us http=$http_us mariadbd=$db_us quellmere_pct=$q_pct
vmrss_kib=$rss kernel_drops_log=$kdrops metrics_stored=$metrics_stored
EOF
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  local label
  case "$mode" in
    off) label="no [HTTP]" ;;
    idle) label="[HTTP], not asked" ;;
    scraped) label="[HTTP], scraped + hammered" ;;
  esac
  http_rows+="| $label | $sent | $send_rate | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $missing_ack | $stored | $lost | $exact / $short / $over / $missing | $stored_rate | $kdrops | $metrics_stored | $((rss / 1024)) |"$'\n'
  http_cpu_rows+="| $label | $all_us | $recv_us | $rest_us | $http_us | $db_us | $q_pct |"$'\n'
}

for mode in $http_modes; do http_run "$mode"; done

log "metrics counting microbenchmark"
"$bench_metrics" --benchmark_min_time="$decode_min_time" --benchmark_format=csv \
  >"$work/metrics.csv" 2>"$work/metrics.err" || die "quellmere-bench-metrics failed: $(cat "$work/metrics.err")"
http_micro_rows=$(awk -F, '/^"BM_/ {
    gsub(/"/, "", $1)
    name = $1
    if (name == "BM_ReceiveThreadPerUplink") name = "receive thread, per PUSH_DATA of one uplink"
    else if (name == "BM_WriterPerUplink") name = "writer, per uplink"
    else if (name == "BM_MetricsText") name = "one /metrics answer"
    gsub(/"/, "", $8)
    printf "| %s | %.0f | %s |\n", name, $4, $8 }' "$work/metrics.csv")
