# The part "scale" of bench/run.sh, sourced by it (it uses run.sh's helpers
# and settings; run it as BENCH_PARTS=scale bash bench/run.sh, inside a
# network namespace as run.sh says): the dashboard's answers and memory as
# the network grows.
#   gateways  BENCH_SCALE_GATEWAYS gateways with BENCH_SCALE_DAYS days of
#             traffic by gateway and operator (quellmere-bench-history --only
#             gateways); quellmere with [HTTP] and [History], no traffic: each
#             call of the gateways view and of the filters, timed on one kept
#             connection, with the growth of quellmere's resident memory; every
#             gateway paged through 1,000 at a time; the gateways view loaded
#             in a headless Chromium (bench/scale_load.mjs).
#   month     2,000 gateways with 31 days of traffic: api/traffic?by=gateway&hours=720,
#             every gateway's series of a month, timed with the same memory figure.
#   devices   devicelog with BENCH_SCALE_DEVICES devices (--only devicelog):
#             the dashboard's device table read by quellmere-bench-devices,
#             its process's memory before, once read, and at its peak while
#             devicelog is read again.
# Each filled database is kept in BENCH_SCALE_CACHE and filled anew only when
# missing; the gateways' is copied for the run (quellmere writes to it).
#
# Tunable through the environment (defaults in brackets):
#   BENCH_SCALE_GATEWAYS [100000]  BENCH_SCALE_DAYS [3]  BENCH_SCALE_DEVICES [10000000]
#   BENCH_SCALE_CALLS [20]  calls of each kind   BENCH_SCALE_LOADS [10]  loads of the view
#   BENCH_SCALE_CACHE [/work/bench-cache]  BENCH_SCALE_HTTP_PORT [19172]  BENCH_SCALE_POOL_MIB [3072]
#   BENCH_SCALE_QUELLMERE, BENCH_SCALE_BENCH_DEVICES   other builds of quellmere and
#     quellmere-bench-devices to measure (another commit's, for a figure before a change)
#   BENCH_SCALE_LABEL   what the section says was measured (default: this tree's commit)
# Sets scale_section, the section of the report.

scale_gateways=${BENCH_SCALE_GATEWAYS:-100000}
scale_days=${BENCH_SCALE_DAYS:-3}
scale_devices=${BENCH_SCALE_DEVICES:-10000000}
scale_calls=${BENCH_SCALE_CALLS:-20}
scale_loads=${BENCH_SCALE_LOADS:-10}
scale_cache=${BENCH_SCALE_CACHE:-/work/bench-cache}
scale_port=${BENCH_SCALE_HTTP_PORT:-19172}
scale_pool_mib=${BENCH_SCALE_POOL_MIB:-3072}
scale_quellmere=${BENCH_SCALE_QUELLMERE:-$quellmere}
scale_bench_devices=${BENCH_SCALE_BENCH_DEVICES:-${bench_devices:-}}
scale_label=${BENCH_SCALE_LABEL:-commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)}
swork=$work/scale
mkdir -p "$swork"

[ -x "${bench_history:-}" ] || die "quellmere-bench-history was not built"
[ -x "$scale_bench_devices" ] || die "quellmere-bench-devices was not built"
[ -x "$scale_quellmere" ] || die "no quellmere at $scale_quellmere"
bash "$root/tests/browser/run.sh" --prepare-only >"$swork/prepare.out" 2>&1 \
  || die "preparing the browser failed: $(tail -n 5 "$swork/prepare.out")"

scale_main_dbdir=$dbdir
# scale_use_db DIR: the server of DIR on run.sh's port, with run.sh's account,
# its buffer pool grown to hold what is measured.
scale_use_db() {
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
  dbdir=$1
  bash "$root/tools/mariadb-private.sh" start "$dbdir" "$db_port" >/dev/null
  bash "$root/tools/mariadb-private.sh" sql "$dbdir" -e "
    CREATE DATABASE IF NOT EXISTS $db_name;
    CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
    ALTER USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password' ACCOUNT UNLOCK;
    GRANT ALL PRIVILEGES ON $db_name.* TO '$db_user'@'127.0.0.1';
    SET GLOBAL innodb_buffer_pool_size = $scale_pool_mib * 1048576;"
}

# scale_fill NAME ARGS...: the database NAME of the cache, filled by
# quellmere-bench-history ARGS when missing; echoes its folder.
scale_fill() {
  local name=$1 dir=$scale_cache/$1
  shift
  if [ ! -d "$dir/db/data/mysql" ]; then
    log "scale: filling $dir ($*)"
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp"
    scale_use_db "$dir.tmp/db"
    local t0=$EPOCHREALTIME
    "$bench_history" "${db_args[@]}" "$@" >"$dir.tmp/fill.out" 2>&1 \
      || die "quellmere-bench-history failed: $(tail -n 3 "$dir.tmp/fill.out")"
    echo "fill wall_seconds=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", b - a}') finished=$(date -u '+%Y-%m-%d %H:%M UTC')" \
      >>"$dir.tmp/fill.out"
    bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# ---------------------------------------------------------------- gateways
scale_gw_cache=$(scale_fill "scale-gateways-$scale_gateways-$scale_days" --only gateways --gateways "$scale_gateways" \
  --devices 1000 --days "$scale_days" --rate 1000)
scale_gw_filled=$(sed -n 's/.* finished=//p' "$scale_gw_cache/fill.out")
run_index=$((run_index + 1))
sdir=$work/run$run_index
mkdir -p "$sdir"
bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
rm -rf "$sdir/db"
mkdir -p "$sdir/db"
cp -a --reflink=auto "$scale_gw_cache/db/data" "$sdir/db/data"
scale_use_db "$sdir/db"
bash "$root/tools/mariadb-private.sh" sql "$dbdir" "$db_name" -e "
  SELECT SUM(uplinks) FROM quellmere_traffic_hour; SELECT SUM(uplinks) FROM quellmere_traffic_day;
  SELECT COUNT(*) FROM quellmere_traffic_hour FORCE INDEX (quellmere_traffic_hour_name);
  SELECT SUM(uplinks) FROM quellmere_gateway; SELECT COUNT(*) FROM quellmere_gateway FORCE INDEX (quellmere_gateway_last_seen);" >/dev/null
log "run $run_index (scale, gateways): $scale_gateways gateways, $scale_days days of traffic; $scale_label"
scale_eui=$(sql "SELECT gateway_eui FROM quellmere_gateway ORDER BY last_seen DESC, gateway_eui DESC LIMIT 1")
scale_saved_quellmere=$quellmere
# scale_start DIR: a fresh quellmere with [HTTP] and [History] in DIR, once it
# answers /health (no call of the dashboard before the step); its resident
# memory then in scale_idle_kib.
scale_start() {
  quellmere=$scale_quellmere
  http_listen=127.0.0.1:$scale_port quellmere_config_extra=$'[History]\nenabled = yes' start_quellmere "$1"
  quellmere=$scale_saved_quellmere
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$scale_port/health")" = 200 ] && break
    sleep 0.2
  done
  sleep 1
  scale_idle_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$qpid/status")
}
mkdir -p "$sdir/load"
: >"$sdir/load/browser.tsv"
scale_steps=$(node "$root/bench/scale_load.mjs" --list | wc -l)
scale_errors=0
for ((step = 0; step < scale_steps; step++)); do
  mkdir -p "$sdir/step$step"
  scale_start "$sdir/step$step"
  node "$root/bench/scale_load.mjs" --step "$step" --url "http://127.0.0.1:$scale_port" --pid "$qpid" --eui "$scale_eui" \
    --out "$sdir/load" --calls "$scale_calls" --loads "$scale_loads" >"$sdir/step$step/load.out" 2>&1 9>&- \
    || die "step $step of the gateways' load failed: $(tail -n 5 "$sdir/step$step/load.out")"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$sdir/step$step/quellmere.log")"
  scale_errors=$((scale_errors + $(grep -c -E 'Error|error|Failed' "$sdir/step$step/quellmere.log" || true)))
  stop_quellmere
done
bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
mv "$sdir/db/error.log" "$sdir/mariadb-error.log" 2>/dev/null || true
rm -rf "$sdir/db"

scale_api_rows=""
scale_walk_row=""
scale_load_row=""
tab=$'\t'
while IFS="$tab" read -r kind a b c d e f g h i j; do
  case "$kind" in
    api)
      verdict=yes
      awk -v m="$d" 'BEGIN {exit !(m > 100)}' && verdict="**no**"
      grow=yes
      awk -v m="$h" 'BEGIN {exit !(m > 50)}' && grow="**no**"
      scale_api_rows+="| $a | $b | $c | $d | $e | $verdict | $f | $(awk -v n="$g" 'BEGIN {printf "%.2f", n / 1048576}') | $h | $grow |"$'\n' ;;
    walk) scale_walk_row="$a pages, $b gateways ($c distinct) in $(awk -v ms="$d" 'BEGIN {printf "%.1f", ms / 1000}') s; quellmere's resident memory grew by $e MiB; $f answers not 200" ;;
    load) scale_load_row="| $a | $b / $c / $d | $h | $e / $f / $g | $i | $j |" ;;
  esac
done <"$sdir/load/summary.txt"
scale_browser_errors=$(sort "$sdir/load/browser.tsv" 2>/dev/null | uniq -c | sort -rn | head -n 3 | awk '{$1 = $1 "x"; print}' | paste -sd ';' -)

# ---------------------------------------------------------------- a month of traffic
# /api/traffic?by=gateway&hours=720 (every series, a month) at 2,000 gateways:
# its rows summed as they come, or held.
scale_month_cache=$(scale_fill "scale-gateways-2000-31" --only gateways --gateways 2000 --devices 1000 --days 31 --rate 1000)
run_index=$((run_index + 1))
sdir=$work/run$run_index
mkdir -p "$sdir"
bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
rm -rf "$sdir/db"
mkdir -p "$sdir/db"
cp -a --reflink=auto "$scale_month_cache/db/data" "$sdir/db/data"
scale_use_db "$sdir/db"
bash "$root/tools/mariadb-private.sh" sql "$dbdir" "$db_name" -e "SELECT SUM(uplinks) FROM quellmere_traffic_hour;" >/dev/null
log "run $run_index (scale, a month of traffic at 2,000 gateways); $scale_label"
scale_start "$sdir"
scale_month_url="http://127.0.0.1:$scale_port/api/traffic?by=gateway&hours=720"
scale_month_idle=$scale_idle_kib
scale_month_rows=""
echo 5 >"/proc/$qpid/clear_refs"
for ((i = 1; i <= 5; i++)); do
  read -r code secs size <<<"$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' --max-time 60 "$scale_month_url")"
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$qpid/status")
  scale_month_rows+="| $i | $code | $(awk -v s="$secs" 'BEGIN {printf "%.0f", s * 1000}') | $(awk -v n="$size" 'BEGIN {printf "%.1f", n / 1048576}') | $(awk -v a="$scale_month_idle" -v b="$hwm" 'BEGIN {printf "%.1f", (b - a) / 1024}') |"$'\n'
done
kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the run: $(tail -n 5 "$sdir/quellmere.log")"
stop_quellmere
bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
rm -rf "$sdir/db"

# ---------------------------------------------------------------- devices
scale_dev_cache=$(scale_fill "scale-devicelog-$scale_devices" --only devicelog --devices "$scale_devices" --rate 1000)
scale_use_db "$scale_dev_cache/db"
bash "$root/tools/mariadb-private.sh" sql "$dbdir" "$db_name" -e "SELECT SUM(packet_counter), SUM(LENGTH(network)) FROM devicelog;" >/dev/null
log "scale, devices: the device table at $scale_devices devices; $scale_label"
"$scale_bench_devices" "${db_args[@]}" --reloads 2 >"$swork/devices.out" 2>&1 \
  || die "quellmere-bench-devices failed: $(tail -n 3 "$swork/devices.out")"
bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null || true
dbdir=$scale_main_dbdir
bash "$root/tools/mariadb-private.sh" start "$dbdir" "$db_port" >/dev/null

read -r sd_before sd_first sd_count sd_first_s <<<"$(sed -n 's/^devices rss_before_kib=\([0-9]*\) peak_first_kib=\([0-9]*\) devices=\([0-9]*\) first_read_s=\([0-9.]*\)/\1 \2 \3 \4/p' "$swork/devices.out")"
scale_reload_rows=""
while read -r n steady peak after secs; do
  scale_reload_rows+="| $n | $(awk -v k="$steady" 'BEGIN {printf "%.0f", k / 1024}') | $(awk -v k="$peak" 'BEGIN {printf "%.0f", k / 1024}') | $(awk -v k="$after" 'BEGIN {printf "%.0f", k / 1024}') | $secs |"$'\n'
  scale_steady_kib=$steady
  scale_peak_kib=$peak
done < <(sed -n 's/^reload n=\([0-9]*\) rss_steady_kib=\([0-9]*\) peak_kib=\([0-9]*\) rss_after_kib=\([0-9]*\) seconds=\([0-9.]*\)/\1 \2 \3 \4 \5/p' "$swork/devices.out")
scale_per_million=$(awk -v b="$sd_before" -v s="${scale_steady_kib:-0}" -v p="${scale_peak_kib:-0}" -v f="$sd_first" -v n="$sd_count" \
  'BEGIN {m = n / 1e6; printf "%.1f MiB steady, %.1f MiB at the peak of a read again, %.1f MiB at the peak of the first read", (s - b) / 1024 / m, (p - b) / 1024 / m, (f - b) / 1024 / m}')

scale_section=$(cat <<EOF
Measured: $scale_label.

**$scale_gateways gateways.** quellmere-bench-history --only gateways: $scale_gateways gateways with $scale_days days of
traffic by gateway and operator (every gateway and operator in every hour: $(( scale_gateways * scale_days * 24 )) rows of
quellmere_traffic_hour), 1,000 devices (filled $scale_gw_filled; copied for the run; the server's buffer pool
$scale_pool_mib MiB, the tables read once before). quellmere with [HTTP] and [History], no traffic, started afresh for
each row below (about $(awk -v k="$scale_idle_kib" 'BEGIN {printf "%.0f", k / 1024}') MiB resident once it answers /health). Each call $scale_calls times in a row on one kept
connection, the first included (ms from the request to the last byte); memory growth: quellmere's peak resident set
(VmHWM, reset at the start) less its resident set before the first call. Targets: p95 at most 100 ms, growth at most
50 MB.

| call | calls | p50 (ms) | p95 (ms) | max (ms) | p95 ≤ 100 ms | answers not 200 | answer (MiB) | memory growth (MiB) | ≤ 50 MB |
| --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | --- |
${scale_api_rows}
Every gateway, 1,000 a page (api/gateways?limit=1000 and its cursors): ${scale_walk_row:-not measured}.

The gateways view in Chromium, $scale_loads loads each in a new tab: ms from the navigation's start until the table has a
row and the figures are stamped "Updated" (table), and until the hourly chart's total is on the page (chart), 60 s at
most each; memory growth of quellmere over the loads as above:

| loads | table p50 / p95 / max (ms) | table not shown in 60 s | chart p50 / p95 / max (ms) | chart not shown | memory growth (MiB) |
| ---: | ---: | ---: | ---: | ---: | ---: |
${scale_load_row:-| (not run) |}

Error lines in quellmere's log: ${scale_errors}; the browser's answers of 400 or more and errors: ${scale_browser_errors:-none}.

**A month of traffic at 2,000 gateways.** quellmere-bench-history --only gateways --gateways 2000 --days 31
(every gateway in every hour: $(( 2000 * 31 * 24 )) rows of quellmere_traffic_hour); quellmere as above, started
afresh; api/traffic?by=gateway&hours=720 (every gateway's series over 720 hours) 5 times with curl; memory growth:
quellmere's peak resident set up to the end of the call less its resident set before the first:

| call | status | ms | answer (MiB) | memory growth since the start (MiB) |
| ---: | ---: | ---: | ---: | ---: |
${scale_month_rows:-| (not run) |}

**$sd_count devices.** devicelog alone (quellmere-bench-history --only devicelog), read by quellmere-bench-devices:
the dashboard's device index as the program runs it (50,000 rows a statement), devicelog read at its start and then
again and again. Resident memory of that process: $(awk -v k="$sd_before" 'BEGIN {printf "%.0f", k / 1024}') MiB before, $(awk -v k="$sd_first" 'BEGIN {printf "%.0f", k / 1024}') MiB at the peak of the first
read ($sd_first_s s); then, for each read again, between reads (steady) and at its peak:

| read again | steady (MiB) | peak (MiB) | after (MiB) | seconds |
| ---: | ---: | ---: | ---: | ---: |
${scale_reload_rows:-| (not run) |}

Per million devices, less the memory before: $scale_per_million.
EOF
)
