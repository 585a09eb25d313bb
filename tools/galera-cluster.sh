#!/usr/bin/env bash
# A private 3-node MariaDB Galera cluster on loopback for tests and benchmarks:
# each node has its own folder, its own loopback address and its own ports.
# Never a system service, and never a cluster that someone else left running.
#
#   galera-cluster.sh start DIR PORT     create DIR on first use, start nodes 1..3, wait until all are Synced
#   galera-cluster.sh stop DIR           stop every node started from DIR and wait for them to end
#   galera-cluster.sh kill DIR N         SIGKILL node N (a crash); the others evict it after about 6 s
#   galera-cluster.sh restart DIR N      start node N again, wait until it has rejoined and is Synced
#   galera-cluster.sh sql DIR N [ARGS]   the mariadb client as root on node N's own socket
#   galera-cluster.sh status DIR         one line per node: running or not, state, cluster size
#
# Node N (1..3) listens on 127.0.0.N only:
#   SQL (TCP)            PORT        the same port on every node, so a client can take a host list
#   Galera replication   PORT+10+N
#   IST receive          PORT+20+N
#   SST receive (rsync)  PORT+30+N
# and keeps under DIR/nodeN/ its data folder (data/), temporary files (tmp/:
# never the shared /tmp, where another server's clean-up may remove them),
# socket (mariadb.sock), pid file (mariadb.pid) and error log (error.log).
# Root connects without a password on the socket; an account made on one node
# (CREATE USER ... '127.0.0.%') replicates to the others.
#
# The nodes run as the `mysql` user: the rsync state transfer drops to `nobody`
# when the server runs as root and then cannot write the joiner's data folder.
# So DIR/nodeN belongs to mysql, and every folder above DIR must be searchable
# by mysql; start adds o+x to those that are not (mktemp -d makes 0700 folders)
# and says which it changed. DIR's absolute name may have at most 80 bytes
# (the unix socket path DIR/nodeN/mariadb.sock must stay under 108). Each node
# takes about 250 MB of disk (128 MB write-set cache, 96 MB redo log).
#
# start: node 1 founds the cluster from its own data (--wsrep-new-cluster),
# then nodes 2 and 3 join one after the other (full rsync copy on first use,
# incremental transfer later). restart: after a crash the node first recovers
# its last committed position, so that it receives only the missing write
# sets; it also waits until the others have evicted the killed instance. Two
# nodes killed leave the third without quorum (non-Primary): stop, then start.
#
# Galera's failure timeouts are left at their defaults: shorter ones split the
# cluster falsely under load on a small machine. When transactions on two nodes
# insert the same key, the one that commits second fails with error 1213 at
# its COMMIT, not at its INSERT; an INSERT that comes after the other commit
# has reached its node fails at once with 1062.
#
# Environment: GALERA_WAIT  seconds to wait for one node to become Synced (default 180)
#              GALERA_STOP  seconds of graceful shutdown before SIGKILL (default 60)
set -euo pipefail

die() { echo "galera-cluster: $*" >&2; exit 1; }
note() { echo "galera-cluster: $*"; }

NODES=(1 2 3)
WAIT=${GALERA_WAIT:-180}
STOP_BOUND=${GALERA_STOP:-60}
GALERA_LIB_CANDIDATES=(/usr/lib/galera/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so /usr/lib64/galera-4/libgalera_smm.so /usr/lib/libgalera_smm.so)

find_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/sbin/$name" ]; then echo "/usr/sbin/$name"; return 0; fi
  done
  return 1
}

node_dir() { echo "$dir/node$1"; }
node_ip() { echo "127.0.0.$1"; }

# The pid of node N's mariadbd, found by its exact --datadir argument, so that a
# stale pid file or a reused pid never names another process.
node_pid() {
  local want="--datadir=$dir/node$1/data" p arg exe
  for p in /proc/[0-9]*; do
    exe=""
    while IFS= read -r -d '' arg; do
      if [ -z "$exe" ]; then
        exe=${arg##*/}
        case "$exe" in mariadbd|mysqld) ;; *) break ;; esac
        continue
      fi
      if [ "$arg" = "$want" ]; then echo "${p#/proc/}"; return 0; fi
    done 2>/dev/null < "$p/cmdline" || true
  done
  return 1
}

# Process group of a pid (the node runs in its own session, so its state
# transfer helpers, rsync included, share the group of mariadbd).
pgid_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  local pgrp
  read -r _ _ pgrp _ <<< "$stat"     # state, parent pid, process group
  echo "$pgrp"
}

# The process group of a node, only when the node leads it (setsid made it a
# session leader), so that a group kill never reaches the caller's group.
own_group() {
  local pg
  pg=$(pgid_of "$1" || true)
  if [ "$pg" = "$1" ]; then echo "$pg"; else echo ""; fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

node_sql() {
  local n=$1; shift
  "$client" --no-defaults --protocol=socket --socket="$(node_dir "$n")/mariadb.sock" -uroot "$@"
}

# Prints "STATE SIZE STATUS" of node N, or fails while it does not answer.
node_state() {
  local out state="" size="" status="" name value
  out=$(node_sql "$1" -N -B --connect-timeout=2 -e \
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state_comment','wsrep_cluster_size','wsrep_cluster_status')" 2>/dev/null) || return 1
  while IFS=$'\t' read -r name value; do
    case "$name" in
      wsrep_local_state_comment) state=$value ;;
      wsrep_cluster_size) size=$value ;;
      wsrep_cluster_status) status=$value ;;
    esac
  done <<< "$out"
  [ -n "$state" ] || return 1
  echo "$state ${size:-?} ${status:-?}"
}

logs_tail() {
  local n
  for n in "${NODES[@]}"; do
    if [ -f "$(node_dir "$n")/error.log" ]; then
      echo "--- node$n error.log (tail) ---" >&2
      tail -n 25 "$(node_dir "$n")/error.log" >&2 || true
    fi
  done
}

read_port() {
  [ -f "$dir/cluster.conf" ] || die "$dir has no cluster.conf: was it ever started?"
  port=$(sed -n 's/^PORT=//p' "$dir/cluster.conf")
  [[ "$port" =~ ^[0-9]+$ ]] || die "$dir/cluster.conf names no port"
}

check_node() {
  [[ "${1:-}" =~ ^[123]$ ]] || die "node must be 1, 2 or 3"
}

# Every folder from / down to DIR must be searchable by mysql.
make_reachable() {
  local path="" part changed=()
  IFS=/ read -r -a parts <<< "${dir#/}"
  for part in "" "${parts[@]}"; do
    path="$path/$part"; path=${path//\/\//\/}
    if ! runuser -u mysql -- test -x "$path" 2>/dev/null; then
      chmod o+x "$path"
      changed+=("$path")
    fi
  done
  if [ "${#changed[@]}" -gt 0 ]; then
    note "made searchable for user mysql (o+x): ${changed[*]}"
  fi
}

# After a crash grastate.dat holds seqno -1 and the donor would send the whole
# data folder again (SST). The position InnoDB committed last lets the node
# ask for the missing write sets only (IST), as the packaged service does.
recovered_position() {
  local nd=$1 pos
  grep -q '^seqno: *-1' "$nd/data/grastate.dat" 2>/dev/null || return 1
  [ -d "$nd/data/mysql" ] || return 1
  : > "$nd/recover.log"
  "$mariadbd" --no-defaults --user=mysql --datadir="$nd/data" --tmpdir="$nd/tmp" --log-error="$nd/recover.log" \
    --innodb-buffer-pool-size=256M --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$galera_lib" --wsrep-cluster-address="gcomm://" \
    --wsrep-recover --skip-networking --socket="$nd/recover.sock" --pid-file="$nd/recover.pid" \
    </dev/null >>"$nd/recover.log" 2>&1 || return 1
  pos=$(sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$nd/recover.log" | tail -n 1)
  rm -f "$nd/recover.sock" "$nd/recover.pid"
  [ -n "$pos" ] && [ "${pos##*:}" != -1 ] || return 1
  echo "$pos"
}

launch_node() {
  local n=$1 bootstrap=$2 nd ip pos
  local extra=()
  nd=$(node_dir "$n"); ip=$(node_ip "$n")
  [ "$bootstrap" = yes ] && extra+=(--wsrep-new-cluster)
  if pos=$(recovered_position "$nd"); then
    extra+=(--wsrep-start-position="$pos")
    echo "galera-cluster: node$n recovered its position $pos after a crash"
  fi
  : > "$nd/console.log"
  # setsid: the node gets its own session, away from the caller's terminal
  # and signals, and a process group that stop and kill can end whole.
  setsid "$mariadbd" --no-defaults --user=mysql --datadir="$nd/data" --tmpdir="$nd/tmp" \
    --bind-address="$ip" --port="$port" --socket="$nd/mariadb.sock" --pid-file="$nd/mariadb.pid" \
    --log-error="$nd/error.log" --skip-name-resolve --max-connections=500 \
    --innodb-buffer-pool-size=256M --default-storage-engine=InnoDB \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$galera_lib" \
    --wsrep-cluster-name="quellmere-$port" \
    --wsrep-cluster-address="gcomm://127.0.0.1:$((port + 11)),127.0.0.2:$((port + 12)),127.0.0.3:$((port + 13))" \
    --wsrep-node-name="node$n" --wsrep-node-address="$ip:$((port + 10 + n))" \
    --wsrep-node-incoming-address="$ip:$port" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="$ip:$((port + 30 + n))" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://$ip:$((port + 10 + n));ist.recv_addr=$ip:$((port + 20 + n));gcache.size=128M" \
    "${extra[@]}" </dev/null >>"$nd/console.log" 2>&1 &
  disown "$!"
}

# Waits until node N is Synced and sees a cluster of WANT nodes; on failure
# shows the logs and returns 1, leaving the caller to stop what it started.
wait_synced() {
  local n=$1 want=$2 deadline st="" state size status
  deadline=$((SECONDS + WAIT))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if st=$(node_state "$n"); then
      read -r state size status <<< "$st"
      if [ "$state" = Synced ] && [ "$size" = "$want" ] && [ "$status" = Primary ]; then
        return 0
      fi
    elif ! node_pid "$n" >/dev/null; then
      logs_tail
      cat "$(node_dir "$n")/console.log" >&2 2>/dev/null || true
      echo "galera-cluster: node$n ended while starting" >&2
      return 1
    fi
    sleep 0.2
  done
  logs_tail
  echo "galera-cluster: node$n not Synced in a cluster of $want after ${WAIT}s (last state: ${st:-no answer})" >&2
  return 1
}

running_count() {
  local n c=0
  for n in "${NODES[@]}"; do node_pid "$n" >/dev/null && c=$((c + 1)); done
  echo "$c"
}

# Ends the nodes given: SIGTERM, then SIGKILL after STOP_BOUND seconds; then
# whatever is left of their process groups (state transfer helpers).
stop_nodes() {
  local n pid pids=() pgids=() deadline
  for n in "$@"; do
    if pid=$(node_pid "$n"); then
      pids+=("$pid"); pgids+=("$(own_group "$pid")")
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  [ "${#pids[@]}" -gt 0 ] || return 0
  deadline=$((SECONDS + STOP_BOUND))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "galera-cluster: pid $pid did not stop in ${STOP_BOUND}s; SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
  for n in "${pgids[@]}"; do
    [ -n "$n" ] && [ "$n" -gt 1 ] && kill -KILL -- "-$n" 2>/dev/null || true
  done
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start DIR PORT | stop DIR | kill DIR N | restart DIR N | sql DIR N [ARGS...] | status DIR"
if [ "$cmd" = start ]; then
  port=${3:-}
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1024 ] && [ "$port" -le 65500 ] || die "start needs a TCP port (1024..65500)"
  abs=$(realpath -m "$dir")
  [ "${#abs}" -le 80 ] || die "folder name too long for the unix socket path (${#abs} > 80 bytes): $abs"
  mkdir -p "$dir"
fi
if [ ! -d "$dir" ]; then
  [ "$cmd" = stop ] && exit 0
  die "no folder $dir"
fi
dir=$(cd "$dir" && pwd)
client=$(find_bin mariadb mysql) || die "mariadb client not found (install mariadb-client)"

case "$cmd" in
start|restart)
  missing=()
  mariadbd=$(find_bin mariadbd mysqld) || missing+=("mariadbd (package mariadb-server)")
  installdb=$(find_bin mariadb-install-db mysql_install_db) || missing+=("mariadb-install-db (package mariadb-server)")
  galera_lib=""
  for f in "${GALERA_LIB_CANDIDATES[@]}"; do [ -f "$f" ] && { galera_lib=$f; break; }; done
  [ -n "$galera_lib" ] || missing+=("libgalera_smm.so (package galera-4)")
  find_bin rsync >/dev/null || missing+=("rsync (package rsync)")
  find_bin wsrep_sst_rsync >/dev/null || missing+=("wsrep_sst_rsync (package mariadb-server)")
  find_bin ss lsof >/dev/null || missing+=("ss or lsof (package iproute2 or lsof), needed by the rsync state transfer")
  find_bin runuser >/dev/null || missing+=("runuser (package util-linux)")
  id mysql >/dev/null 2>&1 || missing+=("user mysql (made by package mariadb-server)")
  [ "${#missing[@]}" -eq 0 ] || die "missing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || die "must run as root (the nodes are started as user mysql)"
  ;;
esac

case "$cmd" in
start)
  if [ -f "$dir/cluster.conf" ]; then
    old=$(sed -n 's/^PORT=//p' "$dir/cluster.conf")
    [ "$old" = "$port" ] || die "$dir was made for port $old; use that port or a new folder"
  fi
  read -r eph_lo eph_hi < /proc/sys/net/ipv4/ip_local_port_range || { eph_lo=32768; eph_hi=60999; }
  if [ "$((port + 33))" -ge "$eph_lo" ] && [ "$port" -le "$eph_hi" ]; then
    echo "galera-cluster: warning: ports $port..$((port + 33)) reach into the ephemeral range $eph_lo-$eph_hi; ports below $eph_lo are safer" >&2
  fi
  running=$(running_count)
  if [ "$running" -eq 3 ]; then
    note "cluster of $dir already running"
    exit 0
  elif [ "$running" -gt 0 ]; then
    die "only $running of 3 nodes of $dir run: use restart N, or stop first"
  fi
  for n in "${NODES[@]}"; do
    ip=$(node_ip "$n")
    for p in "$port" $((port + 10 + n)) $((port + 20 + n)) $((port + 30 + n)); do
      if port_in_use "$ip" "$p"; then die "port $p on $ip is taken by another program; choose another PORT"; fi
    done
  done
  echo "PORT=$port" > "$dir/cluster.conf"
  chmod 755 "$dir"
  make_reachable
  for n in "${NODES[@]}"; do
    nd=$(node_dir "$n")
    mkdir -p "$nd/data" "$nd/tmp"
    chown mysql:mysql "$nd" "$nd/data" "$nd/tmp"
    chmod 750 "$nd"
    rm -f "$nd/mariadb.sock" "$nd/mariadb.pid"
  done
  nd=$(node_dir 1)
  if [ ! -d "$nd/data/mysql" ]; then
    "$installdb" --no-defaults --datadir="$nd/data" --tmpdir="$nd/tmp" --user=mysql --auth-root-authentication-method=normal \
      --skip-test-db >"$nd/install.log" 2>&1 || { cat "$nd/install.log" >&2; die "creating node1's data folder failed"; }
  fi
  # Node 1 always founds the cluster from its own data. Stop ends it last, so
  # its data is the newest; after a crash Galera has not marked it safe.
  if [ -f "$nd/data/grastate.dat" ]; then
    sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$nd/data/grastate.dat"
  fi
  t0=$SECONDS
  # One joiner at a time: a donor serves one rsync transfer at a time.
  for n in "${NODES[@]}"; do
    if [ "$n" -eq 1 ]; then launch_node 1 yes; else launch_node "$n" no; fi
    if ! wait_synced "$n" "$n"; then stop_nodes 3 2 1; exit 1; fi
    note "node$n Synced in a cluster of $n, $((SECONDS - t0))s after the start of node1"
  done
  for n in "${NODES[@]}"; do
    read -r state size _ <<< "$(node_state "$n" || echo "not-answering ? ?")"
    [ "$state" = Synced ] && [ "$size" = 3 ] || { logs_tail; stop_nodes 3 2 1; die "node$n is $state in a cluster of $size"; }
  done
  note "cluster of $dir ready in $((SECONDS - t0))s: SQL on 127.0.0.1, 127.0.0.2, 127.0.0.3 port $port"
  ;;
stop)
  # Nodes 2 and 3 leave first, node 1 last, so that node 1 holds the newest
  # state and may found the cluster again at the next start.
  stop_nodes 2 3
  stop_nodes 1
  ;;
kill)
  n=${3:-}; check_node "$n"
  if pid=$(node_pid "$n"); then
    pg=$(own_group "$pid")
    kill -KILL "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    [ -n "$pg" ] && [ "$pg" -gt 1 ] && kill -KILL -- "-$pg" 2>/dev/null || true
    note "node$n (pid $pid) killed"
  else
    note "node$n was not running"
  fi
  ;;
restart)
  n=${3:-}; check_node "$n"
  read_port
  if pid=$(node_pid "$n"); then die "node$n already runs (pid $pid)"; fi
  others=$(running_count)
  [ "$others" -gt 0 ] || die "no node of $dir runs, nothing to rejoin: use stop, then start"
  rm -f "$(node_dir "$n")/mariadb.sock" "$(node_dir "$n")/mariadb.pid"
  t0=$SECONDS
  # A node that comes back while the others still count its killed instance
  # needs several membership rounds (20 s and more) to get in; waiting for
  # the eviction first (about 6 s after the crash) is faster. A lone node
  # left by two crashes has no quorum (non-Primary) and nothing can join it.
  for m in "${NODES[@]}"; do
    [ "$m" != "$n" ] && node_pid "$m" >/dev/null || continue
    deadline=$((SECONDS + WAIT))
    while [ "$SECONDS" -lt "$deadline" ]; do
      read -r _ size status <<< "$(node_state "$m" || echo "- ? -")"
      [ "$size" = "$others" ] && break
      sleep 0.2
    done
    if [ "$status" != Primary ]; then
      die "node$m is $status in a cluster of $size: the running nodes lost quorum, so node$n cannot rejoin them; use stop DIR, then start DIR"
    fi
    break
  done
  launch_node "$n" no
  if ! wait_synced "$n" $((others + 1)); then stop_nodes "$n"; exit 1; fi
  note "node$n Synced again in a cluster of $((others + 1)) after $((SECONDS - t0))s"
  ;;
sql)
  n=${3:-}; check_node "$n"
  shift 3
  exec "$client" --no-defaults --protocol=socket --socket="$(node_dir "$n")/mariadb.sock" -uroot "$@"
  ;;
status)
  port=$(sed -n 's/^PORT=//p' "$dir/cluster.conf" 2>/dev/null || true)
  for n in "${NODES[@]}"; do
    if pid=$(node_pid "$n"); then
      if st=$(node_state "$n"); then
        read -r state size status <<< "$st"
        echo "node$n $(node_ip "$n"):${port:-?} running pid $pid state $state cluster_size $size $status"
      else
        echo "node$n $(node_ip "$n"):${port:-?} running pid $pid state not-answering cluster_size ?"
      fi
    else
      echo "node$n $(node_ip "$n"):${port:-?} not running"
    fi
  done
  ;;
*)
  die "unknown command $cmd"
  ;;
esac
