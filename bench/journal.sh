# The part "journal" of bench/run.sh, sourced by it (it uses run.sh's helpers
# and settings): what quellmere loses, stores twice and answers while
#   down   the database is stopped (tools/mariadb-private.sh stop, then start);
#   hang   the database accepts connections but never answers (SIGSTOP, SIGCONT);
#   term   quellmere gets SIGTERM amid the stream and starts again;
#   kill   quellmere gets SIGKILL amid the stream and starts again;
#   catchup the database is stopped, started, and while
#          quellmere stores the backlog in full batches (2,000 uplinks after
#          the start) it hangs (SIGSTOP) for
#          longer than quellmere's read timeout (5 s), so that quellmere gives
#          up on a batch the server still holds and connects anew;
# each on a fresh table of BENCH_JOURNAL_PREFILL devices, with one simulator
# stream that runs before, during and after the fault.
#
# Which uplinks are expected: every data uplink whose PUSH_DATA got its
# PUSH_ACK (within the simulator's answer timeout). Datagrams sent while
# quellmere is stopped get no answer and are not expected to be stored. The
# simulator sends one uplink per PUSH_DATA and takes its devices in turn, so
# the k-th PUSH_DATA of its latency log (0-based) carries the next frame of
# device k mod M: the log gives, per device, the frames acknowledged and those
# not. The check that these add up to the frames the expectation file lists
# per device guards that mapping.
#
# Tunable through the environment (defaults in brackets):
#   BENCH_JOURNAL_RUNS ["down hang term kill catchup"]
#   BENCH_JOURNAL_RATE [1000]         uplinks/s of the stream
#   BENCH_JOURNAL_PREFILL [100000]    pre-filled devices
#   BENCH_JOURNAL_DEVICES [500]       simulated devices: any 1,000 consecutive
#                                     uplinks hold two frames of each, so a batch
#                                     stored twice shows in packet_counter
#   BENCH_JOURNAL_DOWN_SECONDS [60]   BENCH_JOURNAL_HANG_SECONDS [30]
#   BENCH_JOURNAL_LEAD [10]           seconds of stream before the fault
#   BENCH_JOURNAL_TAIL [20]           seconds of stream after it (at least)
#   BENCH_JOURNAL_RESTART_PAUSE [1]   seconds between quellmere's end and its new start
#   BENCH_JOURNAL_SAMPLE [0.2]        seconds between two readings of the stored count
#   BENCH_JOURNAL_CATCHUP_DOWN [20]  BENCH_JOURNAL_CATCHUP_DELAY [0.1]  BENCH_JOURNAL_CATCHUP_HANG [7]
#                                     catchup: seconds stopped, seconds from the first 2,000
#                                     uplinks stored after the start to the hang, seconds hanging

journal_runs=${BENCH_JOURNAL_RUNS:-down hang term kill catchup}
journal_rate=${BENCH_JOURNAL_RATE:-1000}
journal_prefill=${BENCH_JOURNAL_PREFILL:-100000}
journal_devices=${BENCH_JOURNAL_DEVICES:-500}
journal_down_seconds=${BENCH_JOURNAL_DOWN_SECONDS:-60}
journal_hang_seconds=${BENCH_JOURNAL_HANG_SECONDS:-30}
journal_lead=${BENCH_JOURNAL_LEAD:-10}
journal_tail=${BENCH_JOURNAL_TAIL:-20}
journal_restart_pause=${BENCH_JOURNAL_RESTART_PAUSE:-1}
journal_sample=${BENCH_JOURNAL_SAMPLE:-0.2}
journal_catchup_down=${BENCH_JOURNAL_CATCHUP_DOWN:-20}
journal_catchup_delay=${BENCH_JOURNAL_CATCHUP_DELAY:-0.1}
journal_catchup_hang=${BENCH_JOURNAL_CATCHUP_HANG:-7}
# Time the simulator's schedule leaves for a stop and a new start of quellmere.
journal_restart_budget=8
# The journal's flush interval: after a crash, the acknowledged uplinks of at
# most this last stretch may be missing.
journal_flush_ms=50

journal_rows=""
journal_detail_rows=""
journal_notes=""

# Seconds between two µs time stamps, one decimal.
journal_span() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (b - a) / 1e6}'; }
journal_mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
journal_vmrss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
journal_bytes() { du -sb "$1" 2>/dev/null | cut -f1 || echo 0; }
# The stored count of the run's devices, quickly: nothing when the server does not answer.
journal_stored_now() {
  timeout 3 bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B "$db_name" \
    -e "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog WHERE id > $1;" 2>/dev/null || true
}
# The position committed for the journal of folder DIR (its uplinks stored), 0 when none.
journal_position() {
  local instance
  instance=$(cat "$1/instance" 2>/dev/null) || { echo 0; return; }
  sql "SELECT COALESCE(MAX(position), 0) FROM quellmere_journal WHERE instance = '$instance';"
}
# Waits up to SECONDS for process PID, a child of this shell, to end; sets
# ended_status to its exit status, or to "running". Not in a subshell: only
# this shell can wait for its child.
journal_wait_end() {
  local pid=$1 seconds=$2 i
  ended_status=0
  for ((i = 0; i < seconds * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then ended_status=running; return; fi
  wait "$pid" 2>/dev/null || ended_status=$?
}

# journal_expected LAT EXPECT OUT: per device "device_addr acknowledged unanswered"
# from the latency log, in the order of the expectation file; fails when the
# frames do not add up to the expectation file's.
journal_expected() {
  awk 'BEGIN { n = 0; k = 0 }
    FNR == NR { if ($0 !~ /^#/ && NF >= 2) { addr[n] = $1; frames[n] = $2; n++ } next }
    !/^#/ && $3 == "push" {
      if ($4 != 1) { bundled = 1 }
      d = k % n; k++
      if ($2 >= 0) ack[d]++; else un[d]++ }
    END {
      for (i = 0; i < n; i++) {
        if (ack[i] + un[i] != frames[i]) bad++
        print addr[i], ack[i] + 0, un[i] + 0
      }
      if (bundled || bad || n == 0) exit 3 }' "$2" "$1" >"$3"
}

# journal_check EXPECTED ID0: each device's row (after row ID0) against the
# frames acknowledged (A) and not answered (U): "exact short over missing lost
# over_uplinks beyond_sent", where exact/short/over compare packet_counter S
# with A, missing counts devices with A > 0 and no row, lost = sum of A - S
# where S < A, over_uplinks = sum of S - A where S > A, beyond_sent = sum of
# S - A - U where S > A + U (stored more often than sent: duplicates for sure).
journal_check() {
  {
    echo "CREATE TEMPORARY TABLE expected (device_addr CHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PRIMARY KEY,
            acked INT NOT NULL, unanswered INT NOT NULL);"
    awk 'BEGIN {n = 0} NF >= 3 {
        printf "%s('\''%s'\'', %d, %d)", (n % 1000 == 0 ? (n ? ";\nINSERT INTO expected VALUES " : "INSERT INTO expected VALUES ") : ", "), $1, $2, $3; n++ }
      END {if (n) print ";"}' "$1"
    echo "SELECT COALESCE(SUM(s = acked), 0), COALESCE(SUM(s < acked), 0), COALESCE(SUM(s > acked), 0),
            COALESCE(SUM(missing_row AND acked > 0), 0), COALESCE(SUM(GREATEST(acked - s, 0)), 0),
            COALESCE(SUM(GREATEST(s - acked, 0)), 0), COALESCE(SUM(GREATEST(s - acked - unanswered, 0)), 0)
          FROM (SELECT e.acked, e.unanswered, COALESCE(d.packet_counter, 0) AS s, d.id IS NULL AS missing_row
                FROM expected e LEFT JOIN devicelog d ON d.device_addr = e.device_addr AND d.id > $2) t;"
  } | timeout 120 bash "$root/tools/mariadb-private.sh" sql "$dbdir" -N -B "$db_name" | tr '\t' ' '
}

# journal_run down|hang|term|kill|catchup
journal_run() {
  local fault=$1
  run_index=$((run_index + 1))
  local dir=$work/run$run_index
  mkdir -p "$dir"
  local fault_len
  case "$fault" in
    down) fault_len=$journal_down_seconds ;;
    hang) fault_len=$journal_hang_seconds ;;
    term | kill) fault_len=$journal_restart_budget ;;
    catchup) fault_len=$(awk -v a="$journal_catchup_down" -v b="$journal_catchup_delay" -v c="$journal_catchup_hang" \
        'BEGIN {s = a + b + c + 10; printf "%d", (s == int(s)) ? s : int(s) + 1}') ;;
    *) die "unknown journal run $fault" ;;
  esac
  log "run $run_index (journal, $fault): $journal_rate uplinks/s, fault of $fault_len s after $journal_lead s, $journal_prefill pre-filled devices"
  prefill "$journal_prefill" none >/dev/null
  start_quellmere "$dir"
  local first_pid=$qpid
  local id0 sum0 rows0
  read -r rows0 sum0 id0 <<<"$(sql "SELECT COUNT(*), COALESCE(SUM(packet_counter), 0), COALESCE(MAX(id), 0) FROM devicelog;")"

  local total=$((journal_lead + fault_len + journal_tail))
  run_gwsim "$dir/gwsim" --gateways "$gateways" --devices "$journal_devices" --seed "$run_index" --rate "$journal_rate" \
    --duration "$total" --expect "$dir/expect.tsv" --latency-log "$dir/gwsim.lat" &
  local gpid=$!
  bg_pids+=("$gpid")
  sleep "$journal_lead"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended before the fault: $(tail -n 5 "$dir/quellmere.log")"

  local f0 f1 dbpid rss0=0 rss1=0 journal_b=0 exit_status=- exit_s=- restart_s=- position_at_end=-
  f0=$(now_us)
  case "$fault" in
    down | hang)
      rss0=$(journal_vmrss "$qpid")
      dbpid=$(db_pid)
      if [ "$fault" = hang ]; then
        kill -STOP "$dbpid"
      else
        bash tools/mariadb-private.sh stop "$dbdir"
      fi
      local rest
      rest=$(awk -v a="$f0" -v b="$(now_us)" -v s="$fault_len" 'BEGIN {r = s - (b - a) / 1e6; printf "%.2f", (r > 0 ? r : 0)}')
      sleep "$rest"
      rss1=$(journal_vmrss "$qpid")
      journal_b=$(journal_bytes "$dir/journal")
      if [ "$fault" = hang ]; then
        kill -CONT "$dbpid"
      else
        bash tools/mariadb-private.sh start "$dbdir" "$db_port" >/dev/null
      fi
      ;;
    catchup)
      rss0=$(journal_vmrss "$qpid")
      bash tools/mariadb-private.sh stop "$dbdir"
      sleep "$journal_catchup_down"
      rss1=$(journal_vmrss "$qpid")
      journal_b=$(journal_bytes "$dir/journal")
      bash tools/mariadb-private.sh start "$dbdir" "$db_port" >/dev/null
      dbpid=$(db_pid)
      # The hang comes once the writer is back and storing in full batches.
      local base now_stored j
      base=$(journal_stored_now "$id0")
      for ((j = 0; j < 600; j++)); do
        now_stored=$(journal_stored_now "$id0")
        if [ -n "$now_stored" ] && [ "$now_stored" -ge $((${base:-0} + 2000)) ]; then break; fi
        sleep 0.05
      done
      sleep "$journal_catchup_delay"
      kill -STOP "$dbpid"
      sleep "$journal_catchup_hang"
      kill -CONT "$dbpid"
      ;;
    term | kill)
      local signal=TERM
      if [ "$fault" = kill ]; then signal=KILL; fi
      kill -"$signal" "$qpid"
      journal_wait_end "$qpid" 30
      exit_status=$ended_status
      [ "$exit_status" != running ] || die "quellmere did not end within 30 s of SIG$signal"
      exit_s=$(journal_span "$f0" "$(now_us)")
      qpid=
      # What the ended run committed: the uplinks its journal had stored.
      position_at_end=$(journal_position "$dir/journal")
      journal_b=$(journal_bytes "$dir/journal")
      sleep "$journal_restart_pause"
      start_quellmere "$dir" quellmere2.log
      restart_s=$startup_s
      ;;
  esac
  f1=$(now_us)

  # The stored count from the fault's end on, until the stream has ended and
  # the table holds what was acknowledged (or the count stands still for 3 s).
  local samples=$dir/stored.samples i n expected_total="" prev=-1 still=0 now_sum
  : >"$samples"
  for ((i = 0; i < (total + drain_max) * 5; i++)); do
    now_sum=$(journal_stored_now "$id0")
    if [ -z "$now_sum" ] && ! kill -0 "$(db_pid)" 2>/dev/null; then
      die "the database server ended during the journal run: $(grep -E '\[ERROR\]' "$dbdir/error.log" | tail -n 1)" \
        "(the rest in $dbdir/error.log); quellmere's log: $dir"
    fi
    if [ -n "$now_sum" ]; then
      echo "$(now_us) $now_sum" >>"$samples"
      if [ "$now_sum" != "$prev" ]; then prev=$now_sum; still=0; else still=$((still + 1)); fi
    fi
    if [ -z "$expected_total" ] && ! kill -0 "$gpid" 2>/dev/null; then
      wait "$gpid" || die "quellmere-gwsim failed during the journal run"
      journal_expected "$dir/gwsim.lat" "$dir/expect.tsv" "$dir/expected.txt" \
        || die "the latency log does not match the expectation file (one uplink per PUSH_DATA, devices in turn)"
      expected_total=$(awk '{n += $2} END {print n + 0}' "$dir/expected.txt")
      still=0
    fi
    if [ -n "$expected_total" ] && [ -n "$now_sum" ] && { [ "$now_sum" -ge "$expected_total" ] || [ "$still" -ge 15 ]; }; then break; fi
    sleep "$journal_sample"
  done
  [ -n "$expected_total" ] || die "quellmere-gwsim did not end within the time of the journal run"
  kill -0 "$qpid" 2>/dev/null || die "quellmere ended during the journal run: $(tail -n 5 "$dir/quellmere.log")"
  local rss_end
  rss_end=$(journal_vmrss "$qpid")
  stop_quellmere
  local final_position
  final_position=$(journal_position "$dir/journal")

  local sent datagrams answered
  sent=$(kv sent_uplinks "$dir/gwsim.kv")
  datagrams=$(kv sent_datagrams "$dir/gwsim.kv")
  answered=$(kv answered "$dir/gwsim.kv")
  local rows1 sum1
  read -r rows1 sum1 <<<"$(sql "SELECT COUNT(*), COALESCE(SUM(packet_counter), 0) FROM devicelog;")"
  local stored=$((sum1 - sum0)) rows=$((rows1 - rows0)) expected_rows
  expected_rows=$(awk '$2 > 0 {n++} END {print n + 0}' "$dir/expected.txt")
  local exact short over missing lost over_uplinks beyond
  read -r exact short over missing lost over_uplinks beyond <<<"$(journal_check "$dir/expected.txt" "$id0")"
  local unanswered=$((sent - expected_total))

  # Answers before the fault, during it, and in the 5 s after it.
  local b50 b99 bmax bn bmiss p50 p99 pmax pn pmiss a50 a99 amax an amiss
  read -r b50 b99 bmax bn bmiss <<<"$(window_latency "$dir/gwsim.lat" 0 "$f0" push)"
  read -r p50 p99 pmax pn pmiss <<<"$(window_latency "$dir/gwsim.lat" "$f0" "$f1" push)"
  read -r a50 a99 amax an amiss <<<"$(window_latency "$dir/gwsim.lat" "$f1" $((f1 + 5000000)) push)"

  # The backlog is stored once the table holds every acknowledged uplink sent
  # before the fault ended, less those that will never be stored (lost).
  local before_f1 target caught back_s
  before_f1=$(awk -v t="$f1" '!/^#/ && $3 == "push" && $1 < t && $2 >= 0 {n += $4} END {print n + 0}' "$dir/gwsim.lat")
  target=$((before_f1 - lost))
  caught=$(awk -v s="$target" '$2 >= s {print $1; exit}' "$samples")
  back_s="not within the run"
  if [ -n "$caught" ]; then
    back_s=$(journal_span "$f1" "$caught")
    # Stored already at the first reading: that reading's time bounds it.
    if [ "$caught" = "$(awk 'NR == 1 {print $1}' "$samples")" ]; then
      back_s="≤ $(awk -v a="$f1" -v b="$caught" 'BEGIN {printf "%.2f", (b - a) / 1e6}')"
    fi
  fi

  # Acknowledged uplinks sent in the last flush interval before the signal:
  # what a crash may lose.
  local flush_window
  flush_window=$(awk -v t="$f0" -v w="$((journal_flush_ms * 1000))" \
    '!/^#/ && $3 == "push" && $1 >= t - w && $1 < t && $2 >= 0 {n += $4} END {print n + 0}' "$dir/gwsim.lat")

  # quellmere's own account: the stop lines of each run, the journal left at a
  # new start, torn records found, connection errors.
  local logs=("$dir/quellmere.log")
  [ -f "$dir/quellmere2.log" ] && logs+=("$dir/quellmere2.log")
  local stopped_lines left_at_start torn db_errors writer_stored
  stopped_lines=$(grep -h '^Stopped:' "${logs[@]}" | sed -E 's/Stopped: ([0-9]+) uplinks stored, ([0-9]+) left.*/\1+\2/' | paste -sd' ' -)
  writer_stored=$(grep -h '^Stopped:' "${logs[@]}" | sed -E 's/Stopped: ([0-9]+) .*/\1/' | awk '{n += $1} END {print n + 0}')
  left_at_start=$(sed -n -E 's/.*Journal: ([0-9]+) uplinks of an earlier run.*/\1/p' "${logs[@]}" | paste -sd' ' -)
  torn=$(cat "${logs[@]}" | grep -c -E 'Journal: (torn|unreadable)' || true)
  db_errors=$(cat "${logs[@]}" | grep -c 'DB Connection Error' || true)
  local fault_s
  fault_s=$(journal_span "$f0" "$f1")

  cat >"$dir/summary.txt" <<EOF
journal_run=$fault prefill=$journal_prefill rate=$journal_rate devices=$journal_devices lead_s=$journal_lead fault_s=$fault_s stream_s=$total
datagrams=$datagrams answered=$answered sent_uplinks=$sent acknowledged=$expected_total unanswered=$unanswered expected=$expected_total
stored_sum=$stored rows=$rows expected_rows=$expected_rows devices exact=$exact short=$short over=$over missing=$missing lost=$lost over_uplinks=$over_uplinks beyond_sent=$beyond
before: p50=$b50 p99=$b99 max=$bmax n=$bn missing=$bmiss; during: p50=$p50 p99=$p99 max=$pmax n=$pn missing=$pmiss; 5 s after: p50=$a50 p99=$a99 max=$amax n=$an missing=$amiss
backlog_before_end=$before_f1 backlog_stored_s_after_end=$back_s acked_in_last_${journal_flush_ms}ms_before_fault=$flush_window
vmrss_kib fault_start=$rss0 fault_end=$rss1 run_end=$rss_end journal_bytes_at_fault_end=$journal_b
first_quellmere_pid=$first_pid exit_status=$exit_status exit_s=$exit_s restart_listen_s=$restart_s position_after_exit=$position_at_end final_position=$final_position
stopped_lines=[$stopped_lines] writer_stored=$writer_stored left_at_start=[$left_at_start] torn_lines=$torn db_connection_errors=$db_errors
queue_drops_log=$(log_queue_drops "$dir/quellmere.log") kernel_drops_log=$(log_kernel_drops "$dir/quellmere.log") error_lines=$(cat "${logs[@]}" | grep -c -E 'Error|error|Failed' || true)
EOF
  log "$(tr '\n' ' ' <"$dir/summary.txt")"

  local what
  case "$fault" in
    down) what="database stopped" ;;
    hang) what="database hangs (SIGSTOP)" ;;
    term) what="quellmere SIGTERM, restart" ;;
    kill) what="quellmere SIGKILL, restart" ;;
    catchup) what="database hangs while the backlog is stored" ;;
  esac
  journal_rows+="| $what | $fault_s | $sent | $expected_total | $unanswered | $stored | $rows of $expected_rows | $exact / $short / $over / $missing | $lost | $over_uplinks ($beyond) | $(ms "$b50") / $(ms "$b99") / $(ms "$bmax") | $pn ($pmiss) | $(ms "$p50") / $(ms "$p99") / $(ms "$pmax") | $back_s |"$'\n'
  local rss_text="-" exit_text="-" flush_text="-" positions=$final_position written=$writer_stored
  if [ "$fault" = down ] || [ "$fault" = hang ] || [ "$fault" = catchup ]; then
    rss_text="$(journal_mib $((rss0 * 1024))) / $(journal_mib $((rss1 * 1024)))"
  else
    exit_text="exit status $exit_status after $exit_s s, listening again $restart_s s after the new start"
    positions="$position_at_end / $final_position"
    if [ "$fault" = kill ]; then
      flush_text=$flush_window
      # The killed run wrote no stop line: what it stored is the position it committed.
      written="$writer_stored + $position_at_end committed before the kill"
    fi
  fi
  # One line of what the run shows.
  local note="- $what: $fault_s s; $expected_total of $sent uplinks acknowledged"
  if [ "$unanswered" -gt 0 ]; then note+=" ($unanswered sent while quellmere did not answer)"; fi
  note+=", $stored stored; lost $lost, over $over_uplinks"
  if [ "$fault" = kill ]; then note+=" (a crash may lose the $flush_window acknowledged in the last $journal_flush_ms ms before it)"; fi
  note+="; backlog stored $back_s s after the fault ended"
  if [ "$fault" = down ] || [ "$fault" = hang ] || [ "$fault" = catchup ]; then
    note+="; quellmere's memory $(journal_mib $((rss0 * 1024))) MiB at the fault's start, $(journal_mib $((rss1 * 1024))) MiB at its end, journal $(journal_mib "$journal_b") MiB"
  fi
  journal_notes+="$note."$'\n'
  journal_detail_rows+="| $what | $rss_text | $(journal_mib "$journal_b") | $exit_text | ${stopped_lines:--} | ${left_at_start:--} | $positions | $written | $flush_text | $torn | $db_errors |"$'\n'
}

for journal_fault in $journal_runs; do journal_run "$journal_fault"; done
