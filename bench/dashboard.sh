# The part "dashboard" of bench/run.sh, sourced by it (it uses run.sh's
# helpers and settings; run it as BENCH_PARTS=dashboard bash bench/run.sh,
# inside a network namespace as run.sh says): does the dashboard answer in
# time on a big installation, and does it leave the gateway link alone?
# The database holds a month (quellmere-bench-history: BENCH_DASHBOARD_DEVICES
# devices, BENCH_DASHBOARD_GATEWAYS gateways, BENCH_DASHBOARD_DAYS days); two
# runs of quellmere with [HTTP] and [History] on, each on a fresh copy of it,
# while the simulator sends BENCH_DASHBOARD_RATE uplinks/s from those gateways
# over those devices for BENCH_DASHBOARD_SECONDS:
#   closed  nobody opens the dashboard;
#   open    a headless Chromium keeps the overview open and reloads it, timing
#           each load, while an API client calls every endpoint in turn on one
#           kept connection (bench/dashboard_load.mjs), after a warm-up;
#   page    the overview loaded once and left
#           open in Chromium, refreshing itself as a user's page does, no
#           API client.
# Figures per run: PUSH_ACK latency, the storing pace and the journal backlog at
# the end of the traffic, lost uplinks, quellmere's and mariadbd's CPU; of
# open: each endpoint's answer time, the overview's load time, HTTP errors.
#
# The month takes about 20 minutes to fill at a million devices: its MariaDB
# data folder is kept in BENCH_DASHBOARD_CACHE and copied for each run; it is
# filled anew only when missing (delete the folder to fill it again).
#
# Tunable through the environment (defaults in brackets):
#   BENCH_DASHBOARD_DEVICES [1000000]  BENCH_DASHBOARD_GATEWAYS [1000]  BENCH_DASHBOARD_DAYS [30]
#   BENCH_DASHBOARD_FILL_RATE [1000]   uplinks/s of the filled month
#   BENCH_DASHBOARD_CACHE [/work/bench-cache/dashboard-DEVICES-GATEWAYS-DAYS]
#   BENCH_DASHBOARD_RATE [5000]  BENCH_DASHBOARD_SECONDS [60]
#   BENCH_DASHBOARD_DRAIN [240]   seconds to wait at most for the backlog to be stored after the traffic
#   BENCH_DASHBOARD_MODES ["closed open page"]  BENCH_DASHBOARD_HTTP_PORT [19171]
#   BENCH_DASHBOARD_POOL_MIB [4096]   the server's buffer pool for the run, to hold the month
#                                     (0: the private server's 512 MiB)
# Sets dashboard_section, the section of the report.

dash_devices=${BENCH_DASHBOARD_DEVICES:-1000000}
dash_gateways=${BENCH_DASHBOARD_GATEWAYS:-1000}
dash_days=${BENCH_DASHBOARD_DAYS:-30}
dash_fill_rate=${BENCH_DASHBOARD_FILL_RATE:-1000}
dash_cache=${BENCH_DASHBOARD_CACHE:-/work/bench-cache/dashboard-$dash_devices-$dash_gateways-$dash_days}
dash_rate=${BENCH_DASHBOARD_RATE:-5000}
dash_seconds=${BENCH_DASHBOARD_SECONDS:-60}
dash_drain=${BENCH_DASHBOARD_DRAIN:-240}
dash_modes=${BENCH_DASHBOARD_MODES:-closed open page}
dash_port=${BENCH_DASHBOARD_HTTP_PORT:-19171}
dash_pool_mib=${BENCH_DASHBOARD_POOL_MIB:-4096}
dwork=$work/dashboard
mkdir -p "$dwork"

[ -x "${bench_history:-}" ] || die "quellmere-bench-history was not built"
command -v curl >/dev/null || die "the part dashboard needs curl (tools/install-deps.sh installs it)"
# The browser and playwright-core, as the browser tests use them.
bash "$root/tests/browser/run.sh" --prepare-only >"$dwork/prepare.out" 2>&1 \
  || die "preparing the browser failed: $(tail -n 5 "$dwork/prepare.out")"

main_dbdir=$dbdir
# use_db DIR: stops the server in use and starts the one of DIR on the same
# port, with this run's account; cleanup() stops whichever dbdir names.
use_db() {
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
  dbdir=$1
  bash "$root/tools/mariadb-private.sh" start "$dbdir" "$db_port" >/dev/null
  bash "$root/tools/mariadb-private.sh" sql "$dbdir" -e "
    CREATE DATABASE IF NOT EXISTS $db_name;
    CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
    ALTER USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password' ACCOUNT UNLOCK;
    GRANT ALL PRIVILEGES ON $db_name.* TO '$db_user'@'127.0.0.1';"
}

# ---------------------------------------------------------------- the month
dash_fill_note=""
if [ ! -d "$dash_cache/db/data/mysql" ]; then
  log "dashboard: filling a month into $dash_cache ($dash_devices devices, $dash_gateways gateways, $dash_days days, $dash_fill_rate uplinks/s)"
  rm -rf "$dash_cache.tmp"
  mkdir -p "$dash_cache.tmp"
  use_db "$dash_cache.tmp/db"
  fill_t0=$EPOCHREALTIME
  "$bench_history" "${db_args[@]}" --devices "$dash_devices" --gateways "$dash_gateways" --rate "$dash_fill_rate" \
    --days "$dash_days" --device-day-order sorted >"$dash_cache.tmp/fill.out" 2>&1 \
    || die "quellmere-bench-history failed: $(tail -n 3 "$dash_cache.tmp/fill.out")"
  echo "fill wall_seconds=$(awk -v a="$fill_t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}') finished=$(date -u '+%Y-%m-%d %H:%M UTC')" \
    >>"$dash_cache.tmp/fill.out"
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null
  rm -rf "$dash_cache"
  mv "$dash_cache.tmp" "$dash_cache"
  dbdir=$dash_cache/db
  dash_fill_note="filled in this run"
else
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
  dbdir=$dash_cache/db
  dash_fill_note="taken from the cache"
fi
dash_fill_s=$(sed -n 's/^fill wall_seconds=\([0-9]*\).*/\1/p' "$dash_cache/fill.out")
dash_filled_at=$(sed -n 's/.* finished=//p' "$dash_cache/fill.out")
dash_cache_mib=$(du -sm "$dash_cache/db/data" | cut -f1)

# ---------------------------------------------------------------- a run
metric() { curl -s --max-time 5 "http://127.0.0.1:$dash_port/metrics" | sed -n "s/^$1 //p"; }
declare -A dash_pace dash_p99
dashboard_rows=""
dashboard_cpu_rows=""
dashboard_api_rows=""
dashboard_load_row=""
dashboard_errors=""

# dashboard_run MODE: one run on a fresh copy of the month; appends its rows.
dashboard_run() {
  local mode=$1
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index (dashboard, $mode): $dash_rate uplinks/s from $dash_gateways gateways over $dash_devices devices for $dash_seconds s"
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
  rm -rf "$dir/db"
  mkdir -p "$dir/db"
  cp -a --reflink=auto "$dash_cache/db/data" "$dir/db/data"
  use_db "$dir/db"
  if [ "$dash_pool_mib" -gt 0 ]; then
    # A server sized for the month: its buffer pool grown (a dynamic
    # setting) and filled by a pass over each table's rows before quellmere
    # starts, as on an installation that has been running.
    bash "$root/tools/mariadb-private.sh" sql "$dbdir" "$db_name" -e "
      SET GLOBAL innodb_buffer_pool_size = $dash_pool_mib * 1048576;
      SELECT SLEEP(2);
      SELECT SUM(LENGTH(payload)) FROM devicelog;
      SELECT COUNT(first_seen) FROM quellmere_device;
      SELECT SUM(uplinks) FROM quellmere_device_day FORCE INDEX (PRIMARY);
      SELECT SUM(uplinks) FROM quellmere_traffic_hour;
      SELECT COUNT(*) FROM quellmere_datarate_hour FORCE INDEX (PRIMARY);
      SELECT COUNT(*) FROM quellmere_frequency_hour FORCE INDEX (PRIMARY);" >/dev/null
  fi
  wait_purged >/dev/null
  http_listen=127.0.0.1:$dash_port quellmere_config_extra=$'[History]\nenabled = yes' start_quellmere "$dir"

  local load_pid=""
  if [ "$mode" = open ] || [ "$mode" = page ]; then
    mkdir -p "$dir/load"
    local page_only=()
    [ "$mode" = page ] && page_only=(--page-only)
    node "$root/bench/dashboard_load.mjs" --url "http://127.0.0.1:$dash_port" --out "$dir/load" \
      --seconds "$dash_seconds" --ready-timeout 120 "${page_only[@]}" >"$dir/load.out" 2>&1 9>&- &
    load_pid=$!
    bg_pids+=("$load_pid")
    local i
    for ((i = 0; i < 3000; i++)); do
      [ -f "$dir/load/ready" ] && break
      kill -0 "$load_pid" 2>/dev/null || die "the dashboard's load ended before it was ready: $(tail -n 5 "$dir/load.out")"
      sleep 0.1
    done
    [ -f "$dir/load/ready" ] || die "the dashboard's load was not ready within 300 s"
  fi

  local dbpid q0 d0 t0 busy0 idle0 reads0
  dbpid=$(db_pid)
  # The machine's busy and idle ticks, the server's pages read from disk,
  # quellmere's and mariadbd's CPU ticks, the time.
  dash_counters() {
    local busy idle reads q
    read -r busy idle <<<"$(cpu_busy)"
    read -r _ reads <<<"$(server_counters)"
    read -r q _ <<<"$(quellmere_ticks "$qpid")"
    echo "$busy $idle $reads $q $(cpu_ticks "/proc/$dbpid/stat") $(now_us)"
  }
  read -r busy0 idle0 reads0 q0 d0 t0 <<<"$(dash_counters)"
  run_gwsim "$dir/gwsim" --gateways "$dash_gateways" --devices "$dash_devices" --seed "$run_index" --rate "$dash_rate" \
    --duration "$dash_seconds" --latency-log "$dir/gwsim.lat"
  local t1 q1 d1 stored_end backlog_end busy1 idle1 reads1
  read -r busy1 idle1 reads1 q1 d1 t1 <<<"$(dash_counters)"
  stored_end=$(metric quellmere_uplinks_stored_total)
  backlog_end=$(metric quellmere_journal_backlog_uplinks)
  if [ -n "$load_pid" ]; then
    wait "$load_pid" || die "the dashboard's load failed: $(tail -n 5 "$dir/load.out")"
  fi
  local sent stored="" prev="" still=0 i left drain_t0=$EPOCHREALTIME drain_s
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  # The rest of the backlog: until every uplink is stored or the count has
  # not moved for 60 s (a writer that lost its connection waits for the
  # server's lock wait timeout and backs off up to 2 s between attempts, and
  # may do so many times in a row), at most dash_drain s.
  for ((i = 0; i < dash_drain * 5; i++)); do
    stored=$(metric quellmere_uplinks_stored_total)
    if [ "${stored:-0}" -ge "$sent" ]; then break; fi
    if [ "$stored" = "$prev" ]; then still=$((still + 1)); else still=0; prev=$stored; fi
    if [ "$still" -ge 300 ]; then break; fi
    sleep 0.2
  done
  left=$(metric quellmere_journal_backlog_uplinks)
  drain_s=$(awk -v a="$drain_t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}')
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$dir/quellmere.log")"
  stop_quellmere
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
  # The copy of the month is several GB: only the server's log stays.
  mv "$dir/db/error.log" "$dir/mariadb-error.log" 2>/dev/null || true
  rm -rf "$dir/db"

  local p50 p99 pmax nack missing_ack
  read -r p50 p99 pmax nack missing_ack <<<"$(window_latency "$dir/gwsim.lat" 0 99999999999999999 push)"
  local pace q_pct d_pct m_pct
  read -r pace q_pct d_pct m_pct <<<"$(awk -v n="${stored_end:-0}" -v a="$t0" -v b="$t1" -v q="$((q1 - q0))" -v d="$((d1 - d0))" \
      -v tck="$clk_tck" -v mb="$((busy1 - busy0))" -v mi="$((idle1 - idle0))" 'BEGIN {s = (b - a) / 1e6
        printf "%.0f %.0f %.0f %.0f\n", n / s, 100 * q / tck / s, 100 * d / tck / s, (mb + mi > 0 ? 100 * mb / (mb + mi) : 0)}')"
  dash_pace[$mode]=$pace
  dash_p99[$mode]=$p99
  # Uplinks neither stored nor waiting in the journal are lost.
  local lost=$((sent - ${stored:-0} - ${left:-0}))
  local conn_errors retries
  conn_errors=$(grep -c 'DB Connection Error' "$dir/quellmere.log" || true)
  retries=$(grep -c 'lost to another transaction' "$dir/quellmere.log" || true)
  cat >"$dir/summary.txt" <<EOS
kind=dashboard mode=$mode devices=$dash_devices gateways=$dash_gateways rate=$dash_rate seconds=$dash_seconds
sent_uplinks=$sent send_rate=$(kv send_rate "$dir/gwsim.kv") stored_at_end=$stored_end backlog_at_end=$backlog_end stored=$stored left_in_journal=$left drain_s=$drain_s lost=$lost
writer_connection_errors=$conn_errors writer_batches_retried=$retries
ack_push_us p50=$p50 p99=$p99 max=$pmax count=$nack missing=$missing_ack stored_per_s=$pace
cpu_pct quellmere=$q_pct mariadbd=$d_pct machine_busy=$m_pct pages_read=$((reads1 - reads0)) kernel_drops_log=$(log_kernel_drops "$dir/quellmere.log") error_lines=$(log_error_lines "$dir/quellmere.log")
EOS
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  dashboard_rows+="| $mode | $sent | $(kv send_rate "$dir/gwsim.kv") | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $missing_ack | $pace | $backlog_end | $stored ($drain_s s) | $left | $lost | $conn_errors / $retries | $q_pct / $d_pct | $m_pct | $((reads1 - reads0)) |"$'\n'

  if [ "$mode" = open ]; then
    local kind name count l50 l95 lmax errors verdict
    while IFS="$tab" read -r kind name count l50 l95 lmax errors; do
      case "$kind" in
        api)
          verdict=yes
          awk -v m="$l95" 'BEGIN {exit !(m > 100)}' && verdict="**no**"
          dashboard_api_rows+="| $name | $count | $l50 | $l95 | $lmax | $verdict | $errors |"$'\n' ;;
        load)
          verdict=yes
          awk -v m="$l95" 'BEGIN {exit !(m > 1000)}' && verdict="**no**"
          dashboard_load_row="| $count | $l50 | $l95 | $lmax | $verdict | $errors |" ;;
        browser_errors) dashboard_errors="browser: $name answers of 400 or more, failed requests or page errors" ;;
      esac
    done <"$dir/load/summary.txt"
    # Every answer of 400 or more, by endpoint and status.
    local api_errors
    api_errors=$(awk -F'\t' '$2 != 200 {n[$1 " " $2]++} END {for (k in n) printf "%s%s: %d", (c++ ? ", " : ""), k, n[k]}' "$dir/load/api.tsv")
    dashboard_errors+="; API client: ${api_errors:-none}"
    if [ -s "$dir/load/browser.tsv" ]; then
      dashboard_errors+=" (browser's: $(sort "$dir/load/browser.tsv" | uniq -c | sort -rn | head -n 5 | awk '{$1 = $1 "x"; print}' | paste -sd ';' -))"
    fi
  fi
}

tab=$'\t'
for mode in $dash_modes; do dashboard_run "$mode"; done
use_db "$main_dbdir" >/dev/null

dash_ratios="-"
for other in open page; do
  if [ -n "${dash_pace[closed]:-}" ] && [ -n "${dash_pace[$other]:-}" ]; then
    [ "$dash_ratios" = "-" ] && dash_ratios="" || dash_ratios+="; "
    dash_ratios+=$(awk -v m="$other" -v pc="${dash_pace[closed]}" -v po="${dash_pace[$other]}" -v lc="${dash_p99[closed]}" -v lo="${dash_p99[$other]}" \
      'BEGIN {printf "storing pace %s / closed **%.2f** (target 1.0: unchanged), PUSH_ACK p99 %s / closed **%.2f** (target 1.0)",
        m, (pc > 0 ? po / pc : 0), m, (lc > 0 ? lo / lc : 0)}')
  fi
done
for rows in dashboard_rows dashboard_api_rows; do
  if [ -z "${!rows}" ]; then printf -v "$rows" '%s\n' "| (not run) |"; fi
done

dashboard_section=$(cat <<EOF
The dashboard on a big installation: $dash_devices devices, $dash_gateways gateways and $dash_days days of history
(quellmere-bench-history with --device-day-order sorted, $dash_fill_rate uplinks/s over the $dash_days days up to the fill's end,
$dash_filled_at; ${dash_fill_s:-?} s to fill, $dash_fill_note; the data folder, $dash_cache_mib MiB, copied afresh for each run). quellmere
with [HTTP] and [History] on; the simulator sends $dash_rate uplinks/s from those $dash_gateways gateways over those devices for
$dash_seconds s. closed: nobody opens the dashboard. open: after a warm-up (until /api/overview answers, then each
endpoint once), a headless Chromium (chromium-headless-shell through playwright-core) keeps the overview open and
reloads it 1 s after each load, while one API client calls every endpoint in turn on one kept connection, both for the whole
run (bench/dashboard_load.mjs).

Stored/s: uplinks stored (quellmere_uplinks_stored_total) from the simulator's start to its end over that time;
backlog: quellmere_journal_backlog_uplinks at the end of the traffic; stored: after the traffic, once every uplink is
stored or the count has not moved for 60 s (at most $dash_drain s; the seconds it took in brackets); left: the journal's
backlog then; lost: sent less stored less left. Writer: its "DB Connection Error" lines (a batch over the 5 s read
timeout ends the connection) / "Batch ... lost to another transaction" lines (the next attempt waited for the locks
of the batch the server still ran).
CPU: % of a core over the traffic, quellmere (all threads) / mariadbd; machine: the share of all $cores cores busy over
the traffic (the simulator, the browser and the API client included). Pages read from disk: the server's
Innodb_buffer_pool_reads over the traffic (the pages its buffer pool, $( [ "$dash_pool_mib" -gt 0 ] && echo "$dash_pool_mib MiB, grown for the run and filled with the month's tables before quellmere started" || echo "$buffer_pool_mib MiB"), did not hold).

| dashboard | uplinks sent | sent/s | PUSH_ACK p50 / p99 / max (ms) | unanswered | stored/s | backlog at the end | stored | left | lost | writer: connection errors / batches retried | CPU % quellmere / mariadbd | machine busy % | pages read from disk |
| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${dashboard_rows}
Against closed: $dash_ratios.

Each endpoint while the dashboard is open (ms from the request to the last byte of the answer, on the client's kept
connection; lists of 50 devices; the filters take an operator, a gateway and a device of the month, the prefix 5 hex
digits of that device; the next page follows the cursor of the first page by last heard). Target: p95 at most 100 ms.

| endpoint | calls | p50 (ms) | p95 (ms) | max (ms) | p95 ≤ 100 ms | answers not 200 |
| --- | ---: | ---: | ---: | ---: | --- | ---: |
${dashboard_api_rows}
The overview in Chromium: from the navigation's start (the first goto, then each reload) until the figures are
stamped "Updated" and the hourly chart's total is on the page. Target: at most 1 s.

| loads | p50 (ms) | p95 (ms) | max (ms) | p95 ≤ 1 s | loads not done within 30 s |
| ---: | ---: | ---: | ---: | --- | ---: |
${dashboard_load_row:-| (not run) |}

HTTP errors: ${dashboard_errors:-not run}.
EOF
)
