# The part "flood" of bench/run.sh, sourced by it (it uses run.sh's helpers and
# settings): does a flood of PULL_DATA from gateway EUIs never seen before
# starve the thread that answers every gateway? Any host can send them, and a
# network of 100,000 gateways sends as many new EUIs by itself.
#
# For each program (the one given in BENCH_FLOOD_BASELINE, when set, first,
# then this tree's), two runs, each on a fresh table of BENCH_FLOOD_PREFILL
# devices with the default settings ([History] on, so that every gateway
# report is written):
#   quiet  BENCH_FLOOD_UPLINKS uplinks/s from $gateways simulated gateways
#          (quellmere-gwsim) for BENCH_FLOOD_SECONDS;
#   flood  the same, while quellmere-bench-flood sends PULL_DATA, each from a
#          new EUI, over the same time: one run for each rate of
#          BENCH_FLOOD_RATES (PULL_DATA/s).
# Figures per run: PUSH_ACK latency over the whole run and over its part from
# BENCH_FLOOD_FULL_AFTER s on (by then the gateway tracker holds its maximum in
# either program), the flood's PULL_ACK latency, the share of every datagram
# answered, the ratio of the flood run's PUSH_ACK p99 to the quiet run's of
# the same program, uplinks stored and lost, datagrams answered but not
# decoded, the CPU shares of quellmere's receive thread, its other threads
# and mariadbd, and quellmere's memory.
#
# Tunable through the environment (defaults in brackets):
#   BENCH_FLOOD_UPLINKS [1000]  BENCH_FLOOD_RATES ["3000 6000"]  BENCH_FLOOD_SECONDS [100]
#   BENCH_FLOOD_FULL_AFTER [70]  BENCH_FLOOD_PREFILL [100000]
#   BENCH_FLOOD_BASELINE [none]   a quellmere program to measure first, e.g. one built from main

flood_uplinks=${BENCH_FLOOD_UPLINKS:-1000}
flood_rates=${BENCH_FLOOD_RATES:-3000 6000}
flood_seconds=${BENCH_FLOOD_SECONDS:-100}
flood_full_after=${BENCH_FLOOD_FULL_AFTER:-70}
flood_prefill=${BENCH_FLOOD_PREFILL:-100000}
flood_baseline=${BENCH_FLOOD_BASELINE:-}
flood_rows=""
flood_cpu_rows=""
declare -A flood_quiet_p99

[ -x "${bench_flood:-}" ] || die "quellmere-bench-flood was not built"
if [ -n "$flood_baseline" ] && [ ! -x "$flood_baseline" ]; then die "BENCH_FLOOD_BASELINE $flood_baseline is no program"; fi

# Datagrams answered but not decoded, from quellmere's log.
log_not_decoded() { sed -n 's/.*Decoding cannot keep up: \([0-9]*\) datagrams answered but not decoded.*/\1/p' "$1" | tail -n 1 | grep . || echo 0; }
# Gateway reports the full queue dropped, from quellmere's log.
log_report_drops() { sed -n 's/.*: \([0-9]*\) gateway reports dropped so far.*/\1/p' "$1" | tail -n 1 | grep . || echo 0; }

# flood_run LABEL PROGRAM MODE [RATE]: one run (MODE quiet, or flood at RATE
# PULL_DATA/s); appends its rows.
flood_run() {
  local label=$1 program=$2 mode=$3 flood_rate=${4:-0}
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index (flood, $label, $mode): $flood_uplinks uplinks/s for $flood_seconds s$([ "$mode" = flood ] && echo ", $flood_rate PULL_DATA/s from new EUIs" || true)"
  prefill "$flood_prefill" none >/dev/null
  wait_purged >/dev/null
  quellmere=$program start_quellmere "$dir"
  local id0 sum0
  read -r sum0 id0 <<<"$(sql "SELECT COALESCE(SUM(packet_counter), 0), COALESCE(MAX(id), 0) FROM devicelog;")"

  local fpid="" q0 r0 d0 t0 dbpid busy0 idle0
  dbpid=$(db_pid)
  read -r busy0 idle0 <<<"$(cpu_busy)"
  read -r q0 r0 <<<"$(quellmere_ticks "$qpid")"
  d0=$(cpu_ticks "/proc/$dbpid/stat")
  t0=$(now_us)
  if [ "$mode" = flood ]; then
    "$bench_flood" --port 1700 --rate "$flood_rate" --seconds "$flood_seconds" --timeout-ms "$answer_timeout_ms" \
      --eui-start "f10d$(printf '%04x' "$run_index")00000000" --latency-log "$dir/flood.lat" >"$dir/flood.kv" 2>"$dir/flood.err" 9>&- &
    fpid=$!
    bg_pids+=("$fpid")
  fi
  run_gwsim "$dir/gwsim" --gateways "$gateways" --devices "$devices" --seed "$run_index" --rate "$flood_uplinks" \
    --duration "$flood_seconds" --expect "$dir/expect.tsv" --latency-log "$dir/gwsim.lat"
  if [ -n "$fpid" ]; then wait "$fpid" || die "quellmere-bench-flood failed: $(cat "$dir/flood.err")"; fi
  local q1 r1 d1 t1 rss busy1 idle1
  read -r q1 r1 <<<"$(quellmere_ticks "$qpid")"
  d1=$(cpu_ticks "/proc/$dbpid/stat")
  read -r busy1 idle1 <<<"$(cpu_busy)"
  t1=$(now_us)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")
  local sent last stored_run
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  read -r last stored_run <<<"$(wait_stored "$id0" "$sent")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$dir/quellmere.log")"
  stop_quellmere

  local sum1 stored lost
  sum1=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;")
  stored=$((sum1 - sum0))
  lost=$((sent - stored))
  local full_from=$((t0 + flood_full_after * 1000000))
  local p50 p99 pmax n miss fp50 fp99 fpmax fn fmiss
  read -r p50 p99 pmax n miss <<<"$(window_latency "$dir/gwsim.lat" 0 99999999999999999 push)"
  read -r fp50 fp99 fpmax fn fmiss <<<"$(window_latency "$dir/gwsim.lat" "$full_from" 99999999999999999 push)"
  local datagrams answered flood_sent="-" flood_answered="-" flood_lat="-" flood_full_lat="-"
  datagrams=$(kv sent_datagrams "$dir/gwsim.kv")
  answered=$(kv answered "$dir/gwsim.kv")
  if [ "$mode" = flood ]; then
    flood_sent=$(kv sent "$dir/flood.kv")
    flood_answered=$(kv answered "$dir/flood.kv")
    local a b c
    read -r a b c _ <<<"$(window_latency "$dir/flood.lat" 0 99999999999999999 pull)"
    flood_lat="$(ms "$a") / $(ms "$b") / $(ms "$c")"
    read -r a b c _ <<<"$(window_latency "$dir/flood.lat" "$full_from" 99999999999999999 pull)"
    flood_full_lat="$(ms "$a") / $(ms "$b") / $(ms "$c")"
    datagrams=$((datagrams + flood_sent))
    answered=$((answered + flood_answered))
  fi
  local share ratio="-"
  share=$(awk -v a="$answered" -v d="$datagrams" 'BEGIN {printf "%.4f", (d > 0 ? a / d : 0)}')
  if [ "$mode" = quiet ]; then
    flood_quiet_p99[$label]=$p99
  elif [ -n "${flood_quiet_p99[$label]:-}" ]; then
    ratio=$(awk -v a="$p99" -v b="${flood_quiet_p99[$label]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  fi
  # The machine's busy time less what quellmere, mariadbd and the two
  # senders took: other programs' share, in cores.
  local senders q_pct r_pct o_pct d_pct x_pct not_decoded report_drops queue_drops kdrops
  senders=$(awk -v f="$([ "$mode" = flood ] && kv cpu_seconds "$dir/flood.kv" || echo 0)" '{print $1 + $2 + f}' "$dir/gwsim.time")
  read -r q_pct r_pct o_pct d_pct x_pct <<<"$(awk -v q="$((q1 - q0))" -v r="$((r1 - r0))" -v d="$((d1 - d0))" \
    -v b="$((busy1 - busy0))" -v g="$senders" -v tck="$clk_tck" -v s="$(((t1 - t0) / 1000))" \
    'BEGIN {f = 100 / tck / (s / 1000); x = (b - q - d) * f - 100 * g / (s / 1000); if (x < 0) x = 0
            printf "%.0f %.0f %.0f %.0f %.0f\n", q * f, r * f, (q - r) * f, d * f, x}')"
  not_decoded=$(log_not_decoded "$dir/quellmere.log")
  report_drops=$(log_report_drops "$dir/quellmere.log")
  queue_drops=$(log_queue_drops "$dir/quellmere.log")
  kdrops=$(log_kernel_drops "$dir/quellmere.log")
  cat >"$dir/summary.txt" <<EOF
kind=flood program=$label mode=$mode uplinks_per_s=$flood_uplinks flood_per_s=$flood_rate seconds=$flood_seconds
datagrams=$datagrams answered=$answered share=$share sent_uplinks=$sent stored=$stored lost=$lost
ack_push_us p50=$p50 p99=$p99 max=$pmax count=$n missing=$miss ratio_p99_to_quiet=$ratio
ack_push_full_us p50=$fp50 p99=$fp99 max=$fpmax count=$fn missing=$fmiss
flood sent=$flood_sent answered=$flood_answered latency_ms=$flood_lat full_latency_ms=$flood_full_lat
not_decoded=$not_decoded report_drops=$report_drops queue_drops=$queue_drops kernel_drops=$kdrops
cpu_pct quellmere=$q_pct receive_thread=$r_pct other_threads=$o_pct mariadbd=$d_pct senders_s=$senders other_programs=$x_pct vmrss_kib=$rss
EOF
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  local run_label=$mode
  [ "$mode" = flood ] && run_label="flood $flood_rate/s"
  flood_rows+="| $label | $run_label | $datagrams | $answered | $share | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $(ms "$fp50") / $(ms "$fp99") / $(ms "$fpmax") | $ratio | $flood_sent / $flood_answered | $flood_lat | $flood_full_lat | $sent | $stored | $lost |"$'\n'
  flood_cpu_rows+="| $label | $run_label | $r_pct | $o_pct | $d_pct | $x_pct | $not_decoded | $report_drops | $queue_drops | $kdrops | $((rss / 1024)) |"$'\n'
}

flood_programs=()
[ -n "$flood_baseline" ] && flood_programs+=("baseline=$flood_baseline")
flood_programs+=("this tree=$quellmere")
for entry in "${flood_programs[@]}"; do
  flood_run "${entry%%=*}" "${entry#*=}" quiet
  for rate in $flood_rates; do flood_run "${entry%%=*}" "${entry#*=}" flood "$rate"; done
done
