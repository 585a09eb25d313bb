#!/usr/bin/env bash
# A private MariaDB server for tests, benchmarks and local runs: its own data
# folder, a loopback TCP port, run as root. Never a system service, and never
# a server that someone else left running.
#
#   mariadb-private.sh start DIR PORT   create DIR on first use, start, wait until it answers
#   mariadb-private.sh stop DIR         stop the server started from DIR and wait for it to end
#   mariadb-private.sh sql DIR [ARGS]   the mariadb client as root on the server's own socket
set -euo pipefail

die() { echo "mariadb-private: $*" >&2; exit 1; }

find_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/sbin/$name" ]; then echo "/usr/sbin/$name"; return 0; fi
  done
  return 1
}

server_pid() {
  local pidfile="$1/mariadb.pid" pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start DIR PORT | stop DIR | sql DIR [ARGS...]"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

case "$cmd" in
start)
  port=${3:-}
  [[ "$port" =~ ^[0-9]+$ ]] || die "start needs a TCP port"
  # A port in the kernel's ephemeral range can be held at any moment by an
  # outgoing connection, and a probe of it can connect to itself.
  read -r eph_lo eph_hi < /proc/sys/net/ipv4/ip_local_port_range || { eph_lo=32768; eph_hi=60999; }
  if [ "$port" -ge "$eph_lo" ] && [ "$port" -le "$eph_hi" ]; then
    echo "mariadb-private: warning: port $port lies in the ephemeral range $eph_lo-$eph_hi; a port below $eph_lo is safer" >&2
  fi
  if pid=$(server_pid "$dir"); then
    echo "mariadb-private: server of $dir already running (pid $pid)"
    exit 0
  fi
  if port_in_use "$port"; then
    die "port $port on 127.0.0.1 is taken by another program; choose another port"
  fi
  mariadbd=$(find_bin mariadbd mysqld) || die "mariadbd not found (install mariadb-server)"
  installdb=$(find_bin mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"
    "$installdb" --no-defaults --datadir="$dir/data" --user=root --auth-root-authentication-method=normal \
      --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; die "creating the data folder failed"; }
  fi
  setsid "$mariadbd" --no-defaults --datadir="$dir/data" --user=root \
    --bind-address=127.0.0.1 --port="$port" --socket="$dir/mariadb.sock" --pid-file="$dir/mariadb.pid" \
    --log-error="$dir/error.log" --skip-name-resolve --max-connections=500 \
    --innodb-buffer-pool-size=512M --innodb-log-file-size=256M \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    if "$0" sql "$dir" -e 'SELECT 1' >/dev/null 2>&1; then
      echo "mariadb-private: server of $dir ready on 127.0.0.1:$port"
      exit 0
    fi
    sleep 0.2
  done
  tail -n 20 "$dir/error.log" >&2 || true
  die "server did not start"
  ;;
stop)
  if pid=$(server_pid "$dir"); then
    kill "$pid"
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.2
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  ;;
sql)
  shift 2
  client=$(find_bin mariadb mysql) || die "mariadb client not found"
  exec "$client" --no-defaults --protocol=socket --socket="$dir/mariadb.sock" -uroot "$@"
  ;;
*)
  die "unknown command $cmd"
  ;;
esac
