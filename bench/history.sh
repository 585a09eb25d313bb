# The part "history" of bench/run.sh, sourced by it (it uses run.sh's helpers
# and settings; run it as BENCH_PARTS=history bash bench/run.sh, inside a
# network namespace as run.sh says): what the history ([History] in
# config.ini) costs.
#   pace   quellmere's storing pace at saturation with [History] enabled = no
#          and = yes, by section 4's method: on a fresh table of
#          BENCH_HISTORY_PREFILL devices, quellmere's account locked, a backlog
#          of BENCH_HISTORY_PACE_UPLINKS uplinks sent (each answered and
#          journalled), the account unlocked and the pace timed by the journal
#          position quellmere commits. Off and on in turns (off, on, off, ...,
#          BENCH_HISTORY_ROUNDS on runs), so that each on run has an off run on
#          either side: this machine's speed drifts over minutes. Ratio: mean
#          on over mean off (target >= 0.8). For each gateway count of
#          BENCH_HISTORY_GATEWAYS: the aggregates have rows per gateway, so
#          the gateways a batch comes from drive the history's cost.
#   month  quellmere-bench-history fills the tables as a month of traffic
#          leaves them (BENCH_HISTORY_DEVICES devices, BENCH_HISTORY_MONTH_GATEWAYS
#          gateways, BENCH_HISTORY_RATE uplinks/s, BENCH_HISTORY_DAYS days);
#          then the size of every table, the device days once more in the
#          writer's order on BENCH_HISTORY_SAMPLE_DEVICES devices (how full
#          the writer leaves their pages), and every query of docs/tables.md's
#          list ("Questions and their SQL") timed: one run, then
#          BENCH_HISTORY_QUERY_RUNS more (target: each at most 100 ms).
#
# Tunable through the environment (defaults in brackets):
#   BENCH_HISTORY_RUNS ["pace month"]
#   BENCH_HISTORY_GATEWAYS ["10 1000"]   BENCH_HISTORY_PREFILL [100000]   BENCH_HISTORY_ROUNDS [2]
#   BENCH_HISTORY_PACE_UPLINKS [100000]
#   BENCH_HISTORY_DEVICES [1000000]   BENCH_HISTORY_MONTH_GATEWAYS [1000]
#   BENCH_HISTORY_RATE [1000]   BENCH_HISTORY_DAYS [30]   BENCH_HISTORY_SAMPLE_DEVICES [100000]
#   BENCH_HISTORY_QUERY_RUNS [5]
# Sets history_section, the section of the report.

history_runs=" ${BENCH_HISTORY_RUNS:-pace month} "
history_gateways=${BENCH_HISTORY_GATEWAYS:-10 1000}
history_pace_uplinks=${BENCH_HISTORY_PACE_UPLINKS:-100000}
history_prefill=${BENCH_HISTORY_PREFILL:-100000}
history_rounds=${BENCH_HISTORY_ROUNDS:-2}
history_devices=${BENCH_HISTORY_DEVICES:-1000000}
history_month_gateways=${BENCH_HISTORY_MONTH_GATEWAYS:-1000}
history_rate=${BENCH_HISTORY_RATE:-1000}
history_days=${BENCH_HISTORY_DAYS:-30}
history_sample=${BENCH_HISTORY_SAMPLE_DEVICES:-100000}
history_query_runs=${BENCH_HISTORY_QUERY_RUNS:-5}
tab=$'\t'

history_has() { [[ "$history_runs" == *" $1 "* ]]; }
[ -x "${bench_history:-}" ] || die "quellmere-bench-history was not built"
hwork=$work/history
mkdir -p "$hwork"

# ---------------------------------------------------------------- pace
# history_pace ENABLED GATEWAYS: one backlog run with [History] enabled =
# ENABLED on a fresh table, from GATEWAYS gateways. Appends a row to history_pace_rows; sets hp_pace (uplinks/s,
# empty when nothing was timed).
history_pace_rows=""
history_pace() {
  local enabled=$1 gw=$2
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  log "run $run_index (history pace): backlog of $history_pace_uplinks uplinks from $gw gateways, [History] enabled = $enabled"
  prefill "$history_prefill" none >/dev/null
  wait_purged >/dev/null
  quellmere_config_extra=$'[History]\nenabled = '"$enabled" start_quellmere "$dir"
  local instance position_sql pos0 sum0
  instance=$(<"$dir/journal/instance") || die "quellmere wrote no journal instance in $dir/journal"
  # The devicelog position, and the position up to which the gateways'
  # history is written too (it follows every few seconds).
  position_sql="SELECT COALESCE(MAX(position), 0), COALESCE(MAX(LEAST(position, COALESCE(history_position, position))), 0)
    FROM quellmere_journal WHERE instance = '$instance';"
  read -r pos0 _ <<<"$(sql "$position_sql")"
  sum0=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;")
  sql "ALTER USER '$db_user'@'127.0.0.1' ACCOUNT LOCK;"
  local conn_id
  for conn_id in $(sql "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '$db_user';"); do
    sql "KILL CONNECTION $conn_id;" || true
  done
  run_gwsim "$dir/gwsim" --gateways "$gw" --devices "$devices" --seed "$run_index" --rate "$pace_rate" \
    --count "$history_pace_uplinks"
  local sent bytes prev_bytes=-1 still=0 i
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  # Answered datagrams may still wait to be decoded: the backlog is complete
  # once the journal has not grown for 0.6 s (at most 30 s).
  for ((i = 0; i < 150; i++)); do
    bytes=$(du -sb "$dir/journal" | cut -f1)
    if [ "$bytes" = "$prev_bytes" ]; then still=$((still + 1)); else still=0; prev_bytes=$bytes; fi
    if [ "$still" -ge 3 ]; then break; fi
    sleep 0.2
  done
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended while it could not log in: $(tail -n 5 "$dir/quellmere.log")"
  wait_purged >/dev/null
  sql "ALTER USER '$db_user'@'127.0.0.1' ACCOUNT UNLOCK;"
  local dbpid
  dbpid=$(db_pid)
  coproc pace_poll { exec bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B --unbuffered "$db_name" 2>"$dir/poll.err" 9>&-; }
  bg_pids+=("$pace_poll_PID")
  local poll_pid=$pace_poll_PID
  # From the devicelog position's first move until the lower position (the
  # gateways' history included) stands for 3 s, or nothing moved for
  # drain_max s. The positions count the journal's records, which besides
  # the uplinks hold what datagrams tell about their gateways: they end past
  # pos0 + the uplinks sent, by a count that depends on the gateways.
  local pos whole last_whole=$pos0 t first_t="" first_pos="" last_t="" last_pos=$pos0
  local q0 q1 d0 d1 c0 c1 samples=""
  for ((i = 0; i < drain_max * 20; i++)); do
    pace_ask "$position_sql" || die "no answer to the position query: $(cat "$dir/poll.err")"
    t=${EPOCHREALTIME/./}
    read -r pos whole <<<"$pace_answer"
    if [ "$pos" != "$last_pos" ] || [ "$whole" != "$last_whole" ]; then
      if [ -z "$first_t" ]; then
        first_t=$t
        first_pos=$pos
        read -r q0 _ <<<"$(quellmere_ticks "$qpid")"
        d0=$(cpu_ticks "/proc/$dbpid/stat")
        pace_ask "$pace_counters_sql" || die "no answer to the status query: $(cat "$dir/poll.err")"
        read -r c0 _ _ <<<"$pace_answer"
      fi
      last_pos=$pos
      last_whole=$whole
      last_t=$t
      samples+="$t $pos $whole"$'\n'
    fi
    if [ -n "$first_t" ] && [ $((t - last_t)) -ge 3000000 ]; then break; fi
    sleep 0.05
  done
  if [ -n "$first_t" ]; then
    read -r q1 _ <<<"$(quellmere_ticks "$qpid")"
    d1=$(cpu_ticks "/proc/$dbpid/stat")
    pace_ask "$pace_counters_sql" || die "no answer to the status query: $(cat "$dir/poll.err")"
    read -r c1 _ _ <<<"$pace_answer"
  fi
  kill "$poll_pid" 2>/dev/null || true
  wait "$poll_pid" 2>/dev/null || true
  printf '%s' "$samples" >"$dir/position.samples"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended while it stored the backlog: $(tail -n 5 "$dir/quellmere.log")"
  stop_quellmere
  local sum1 stored history_rows
  sum1=$(sql "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;")
  stored=$((sum1 - sum0))
  # What the history holds afterwards: device days and hourly aggregate rows.
  history_rows=$(sql "SELECT (SELECT COUNT(*) FROM quellmere_device_day), (SELECT COUNT(*) FROM quellmere_traffic_hour)
    + (SELECT COUNT(*) FROM quellmere_datarate_hour) + (SELECT COUNT(*) FROM quellmere_frequency_hour);" | tr '\t' ' ')
  hp_pace=""
  local timed=0 span="-" cpu_q="-" cpu_d="-" per_batch="-"
  if [ -n "$first_t" ]; then
    # The uplinks stored in the timed span: those stored in all, in the share
    # of the journal's records committed in that span (the first batch's
    # commit starts it).
    timed=$(awk -v s="$stored" -v a="$((last_whole - first_pos))" -v all="$((last_whole - pos0))" \
      'BEGIN {printf "%.0f", (all > 0 ? s * a / all : 0)}')
    read -r hp_pace span cpu_q cpu_d per_batch <<<"$(awk -v n="$timed" -v a="$first_t" -v b="$last_t" \
        -v q="$((q1 - q0))" -v d="$((d1 - d0))" -v c="$((c1 - c0))" -v tck="$clk_tck" 'BEGIN {
        s = (b - a) / 1e6; per = n > 0 ? 1e6 / tck / n : 0
        printf "%.0f %.2f %.1f %.1f %.0f\n", (s > 0 ? n / s : 0), s, q * per, d * per, (c > 0 ? n / c : 0) }')"
  fi
  cat >"$dir/summary.txt" <<EOS
kind=history-pace history=$enabled gateways=$gw devices=$devices prefill=$history_prefill sent_uplinks=$sent
position before=$pos0 first_change=$first_pos final=$last_pos whole=$last_whole timed_uplinks=$timed span_s=$span pace_per_s=${hp_pace:-none}
cpu_us_per_uplink quellmere=$cpu_q mariadbd=$cpu_d uplinks_per_transaction=$per_batch history_rows=${history_rows// /,}
stored_sum=$stored lost=$((sent - stored)) error_lines=$(log_error_lines "$dir/quellmere.log")
EOS
  log "$(tr '\n' ' ' <"$dir/summary.txt")"
  history_pace_rows+="| $run_index | $gw | $enabled | $sent | $timed in $span s | ${hp_pace:-nothing stored within $drain_max s} | $cpu_q / $cpu_d | $per_batch | ${history_rows/ / / } | $stored | $((sent - stored)) |"$'\n'
}

history_ratio=""
if history_has pace; then
  for gw in $history_gateways; do
    offs=()
    ons=()
    for ((r = 0; r < history_rounds; r++)); do
      history_pace no "$gw"
      offs+=("${hp_pace:-0}")
      history_pace yes "$gw"
      ons+=("${hp_pace:-0}")
    done
    history_pace no "$gw"
    offs+=("${hp_pace:-0}")
    # Mean on over mean off, and each on run over the mean of its two neighbours.
    history_ratio+=$(awk -v gw="$gw" -v off="${offs[*]}" -v on="${ons[*]}" 'BEGIN {
        n = split(off, f, " "); m = split(on, o, " ")
        for (i = 1; i <= n; i++) so += f[i]
        for (i = 1; i <= m; i++) { sn += o[i]; r = (f[i] + f[i + 1] > 0) ? 2 * o[i] / (f[i] + f[i + 1]) : 0
          each = each (i > 1 ? ", " : "") sprintf("%.2f", r) }
        printf "| %d | %s | %s | %.0f | %.0f | **%.2f** | %s |\n", gw, off, on, so / n, sn / m,
          (so > 0 ? (sn / m) / (so / n) : 0), each }')$'\n'
  done
fi

# ---------------------------------------------------------------- month
history_fill_rows=""
history_size_rows=""
history_cost_rows=""
history_query_rows=""
# table_sizes: "table rows data_bytes index_bytes" of every table of the
# database, after ANALYZE TABLE.
table_sizes() {
  local t
  for t in $(sql "SELECT table_name FROM information_schema.tables WHERE table_schema = '$db_name' ORDER BY table_name;"); do
    sql "ANALYZE TABLE $t;" >/dev/null
  done
  sql "SELECT table_name, table_rows, data_length, index_length FROM information_schema.tables
       WHERE table_schema = '$db_name' ORDER BY table_name;"
}
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
# readme_queries GATEWAY DEVICE: the questions of docs/tables.md as "name<TAB>SQL" lines
# (the SQL on one line), the example gateway and device replaced by these.
readme_queries() {
  awk -v gw="$1" -v dev="$2" '
    /^Questions and their SQL:/ { on = 1; next }
    on && /^```sql/ { inblock = 1; next }
    inblock && /^```/ { exit }
    inblock && /^-- / { name = substr($0, 4); sql = ""; next }
    inblock && NF > 0 {
      sql = sql (sql == "" ? "" : " ") $0
      if ($0 ~ /;[[:space:]]*$/) {
        sub(/;[[:space:]]*$/, "", sql)
        gsub(/b827ebfffe000001/, gw, sql); gsub(/260b1234/, dev, sql)
        print name "\t" sql
      }
    }' "$root/docs/tables.md"
}

if history_has month; then
  log "history: filling a month ($history_devices devices, $history_month_gateways gateways, $history_rate uplinks/s, $history_days days)"
  "$bench_history" "${db_args[@]}" --devices "$history_devices" --gateways "$history_month_gateways" --rate "$history_rate" \
    --days "$history_days" --device-day-order sorted >"$hwork/fill.out" 2>&1 \
    || die "quellmere-bench-history failed: $(tail -n 3 "$hwork/fill.out")"
  # The device days in the writer's order and in key order, on fewer devices:
  # how full the writer's pages are against the generated ones.
  for order in writer sorted; do
    log "history: device days of $history_sample devices in $order order"
    "$bench_history" "${db_args[@]}" --devices "$history_sample" --gateways "$history_month_gateways" --rate "$history_rate" \
      --days "$history_days" --device-days-only "bench_device_day_$order" --device-day-order "$order" >>"$hwork/fill.out" 2>&1 \
      || die "quellmere-bench-history failed: $(tail -n 3 "$hwork/fill.out")"
  done
  while read -r line; do
    [[ "$line" == fill* ]] || continue
    history_fill_rows+="| $(sed -E 's/^fill step=(.*) rows=([0-9]+) seconds=([0-9.]+)$/\1 | \2 | \3/' <<<"$line") |"$'\n'
  done <"$hwork/fill.out"
  table_sizes >"$hwork/sizes.txt"
  sql "DROP TABLE bench_device_day_writer, bench_device_day_sorted;"
  while read -r t rows data index; do
    [[ "$t" == quellmere_journal* ]] && continue
    history_size_rows+="| $t | $rows | $(mib "$data") | $(mib "$index") | **$(mib $((data + index)))** | $(awk -v b=$((data + index)) -v r="$rows" 'BEGIN {printf "%.0f", (r > 0 ? b / r : 0)}') |"$'\n'
  done <"$hwork/sizes.txt"

  # The README's figures, from the month's bytes (data + index): the device
  # days scaled by the writer's fill against the generated one.
  read -r month_hours month_dates <<<"$(sql "SELECT (SELECT COUNT(DISTINCT hour) FROM quellmere_traffic_hour),
    (SELECT COUNT(DISTINCT day) FROM quellmere_traffic_day);")"
  history_cost_rows=$(awk -v devices="$history_devices" -v gw="$history_month_gateways" -v hours="$month_hours" -v dates="$month_dates" \
      -v rate="$history_rate" '
    { b[$1] = $3 + $4; r[$1] = $2 }
    END {
      mb = 1048576
      fill = (b["bench_device_day_sorted"] > 0) ? (b["bench_device_day_writer"] / r["bench_device_day_writer"]) / (b["bench_device_day_sorted"] / r["bench_device_day_sorted"]) : 1
      dev = b["quellmere_device"] / devices * 1e6 / mb
      row = b["quellmere_device_day"] / r["quellmere_device_day"] * fill
      dd = row * 1e6 / mb
      hourly = (b["quellmere_traffic_hour"] + b["quellmere_datarate_hour"] + b["quellmere_frequency_hour"]) / hours * 24 / mb
      daily = (b["quellmere_traffic_day"] + b["quellmere_datarate_day"] + b["quellmere_frequency_day"]) / dates / mb
      gwt = b["quellmere_gateway"] / mb
      k = 1000 / rate
      printf "| device table (always, while enabled = yes) | per million devices | %.0f MiB |\n", dev
      printf "| device days, each day kept (device_days) | per million devices heard that day | %.1f MiB (%.0f bytes a row in the writer\047s order, %.2f times the key order\047s) |\n", dd, row, fill
      printf "| device days at device_days = 30 | per million devices | %.0f MiB |\n", dd * 30
      printf "| hourly traffic, data rates, channels, each day kept (hourly_days) | per thousand uplinks/s (%d gateways) | %.1f MiB |\n", gw * k, hourly * k
      printf "| hourly at hourly_days = 30 | per thousand uplinks/s | %.0f MiB |\n", hourly * 30 * k
      printf "| daily traffic, data rates, channels, each day kept (daily_days) | per thousand uplinks/s (%d gateways) | %.2f MiB |\n", gw * k, daily * k
      printf "| daily at daily_days = 730 | per thousand uplinks/s | %.0f MiB |\n", daily * 730 * k
      printf "| gateway table | per %d gateways | %.2f MiB |\n", gw, gwt
      printf "| all of it at the defaults | per million devices and thousand uplinks/s | %.0f MiB |\n", dev + dd * 30 + (hourly * 30 + daily * 730) * k + gwt
    }' "$hwork/sizes.txt")

  gateway=$(sql "SELECT gateway_eui FROM quellmere_gateway ORDER BY gateway_eui LIMIT 1 OFFSET $((history_month_gateways / 2));")
  device=$(sql "SELECT device_addr FROM quellmere_device ORDER BY devicelog_id LIMIT 1 OFFSET $((history_devices / 2));")
  readme_queries "$gateway" "$device" >"$hwork/queries.tsv"
  [ -s "$hwork/queries.tsv" ] || die "no queries found in docs/tables.md"
  "$bench_history" "${db_args[@]}" --queries "$hwork/queries.tsv" --runs "$history_query_runs" >"$hwork/queries.out" 2>&1 \
    || die "quellmere-bench-history --queries failed: $(tail -n 3 "$hwork/queries.out")"
  while IFS="$tab" read -r what query; do
    line=$(grep -F "query name=$what first_ms=" "$hwork/queries.out" | head -n 1)
    f() { sed -E "s/.* $1=([^ ]+).*/\1/" <<<"$line"; }
    max=$(f max_ms)
    verdict=yes
    awk -v m="$max" 'BEGIN {exit !(m > 100)}' && verdict="**no**"
    plan=$(sql "EXPLAIN $query" | awk -F'\t' '{printf "%s%s: %s, %s, %s rows%s", (NR > 1 ? "; " : ""), $3, $4, ($6 == "NULL" ? "no key" : "key " $6), $9,
      ($10 == "NULL" || $10 == "" ? "" : ", " $10)}')
    history_query_rows+="| $what | $(f first_ms) | $(f median_ms) | $max | $verdict | $(f rows) | $plan |"$'\n'
  done <"$hwork/queries.tsv"
fi

not_run="| (not run) |"
for rows in history_pace_rows history_fill_rows history_size_rows history_cost_rows history_query_rows; do
  if [ -z "${!rows}" ]; then printf -v "$rows" '%s\n' "$not_run"; fi
done

history_section=$(cat <<EOF
What the history ([History] in config.ini: the gateway table, the device days, the traffic per hour and per day by
gateway and operator, with its data rates and channels) costs the storing, what it takes on disk after a month, and how
fast the README's questions are answered.

### Storing pace with the history off and on

Section 4's backlog method: devicelog recreated with $history_prefill pre-filled devices before each run (quellmere-bench-db
--prefill-only, which also recreates Quellmere's own tables: the device table holds those devices, the history is
empty), quellmere started, its account locked and its connection ended, $history_pace_uplinks uplinks of $devices devices from
the gateways given (in turn) sent at $pace_rate/s (one per PUSH_DATA, each answered and journalled), the account unlocked,
and the pace timed by the journal position quellmere commits, from its first change to its last (the uplinks of that
span: those stored, in the share of the journal's records committed in it; the records also hold what datagrams tell
about their gateways). [History] enabled = no and yes in turns. CPU: user + system time per uplink of quellmere (all threads) and of mariadbd over the timed span.
History rows afterwards: device days / hourly aggregate rows (traffic, data rates, channels).

| run | gateways | [History] enabled | backlog uplinks | timed: uplinks in s | pace (uplinks/s) | CPU µs/uplink quellmere / mariadbd | uplinks per transaction | history rows: device days / hourly | stored | lost |
| ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |
${history_pace_rows}
Ratio: the mean pace with the history on over the mean with it off (target: at least 0.8); each on run also over the
mean of the off runs on either side of it.

| gateways | pace off (uplinks/s) | pace on (uplinks/s) | mean off | mean on | ratio on / off | each on run over its neighbours |
| ---: | --- | --- | ---: | ---: | ---: | --- |
${history_ratio:-| (not run) |
}

### The tables after a month

quellmere-bench-history (bench/history_fill.cpp) fills devicelog and Quellmere's own tables as a month of traffic leaves
them: $history_devices devices (the simulator's device numbers and operators, 6 of them), $history_month_gateways gateways, $history_rate uplinks/s,
$history_days days ending now ($((history_days * 24)) hours of hourly rows, one writer). Each device sends every
$((history_devices / history_rate)) s on average (about $((history_rate * 86400 / history_devices)) uplinks a day); nine in ten are first heard in the
month's first such period, the rest at random times of the month, and every device has a day row for each day from its
first. Aggregates: each hour, uplinks are drawn at random (gateway, operator, spreading factor 7 to 12, one of 8
channels) in batches of 1,000 until every key of the hour (and of its day) has come up, each batch inserting the keys
new to it sorted by key, as the writer does; later uplinks only update rows in place (their columns are of fixed
size), so the pages fill as the writer's do. The device table is filled in order of first appearance, 1,000 rows a
statement. The device days are inserted in key order (the writer's order, day by day in order of first uplink, takes
too long on $history_devices devices with a $buffer_pool_mib MiB buffer pool); to see how full the writer's pages are, the same rows for
$history_sample devices are written once in the writer's order and once in key order (bench_device_day_writer,
bench_device_day_sorted, dropped afterwards), and the device days' cost below is scaled by the ratio. Steps of the fill:

| step | rows | seconds |
| --- | ---: | ---: |
${history_fill_rows}
Sizes after ANALYZE TABLE: information_schema DATA_LENGTH (the clustered index: the rows) and INDEX_LENGTH (the
secondary indexes); rows as InnoDB estimates them.

| table | rows (estimate) | data MiB | index MiB | data + index MiB | bytes per row |
| --- | ---: | ---: | ---: | ---: | ---: |
${history_size_rows}
The disk costs (data + index), for docs/tables.md: a row per device; a row per device and day it is heard; rows per gateway
or operator, data rate and channel per hour and per day. The aggregates grow with the gateways (and the data rates and
channels each hears), not with the uplinks per second once every gateway hears each of its data rates and channels within
an hour (here $((history_rate * 3600 / history_month_gateways)) uplinks per gateway-hour): "per thousand uplinks/s" is this month's $history_month_gateways gateways per thousand
uplinks/s. Each Quellmere instance that writes has rows of its own in the aggregates (the writer column).

| what | per | disk |
| --- | --- | ---: |
${history_cost_rows}

### The README's questions and their answer times

Each query of docs/tables.md's list ("Questions and their SQL", the example gateway and device replaced by ones of the
month), sent by quellmere-bench-history --queries on one kept connection to the month above: the first run, then
$history_query_runs runs (median and max, ms, from the send to the last row read). Target: each at most 100 ms. Plan:
EXPLAIN's table, access type, key and estimated rows.

| question | first (ms) | median (ms) | max (ms) | ≤ 100 ms | rows returned | plan |
| --- | ---: | ---: | ---: | --- | ---: | --- |
${history_query_rows}
EOF
)
