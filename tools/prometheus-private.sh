#!/usr/bin/env bash
# A private Prometheus server for tests, benchmarks and local runs: its own
# folder for configuration, data, pid file and log, a loopback TCP port, run as
# root. Never the system service, never /etc/prometheus or /var/lib/prometheus,
# and never a server that someone else left running.
#
#   prometheus-private.sh start DIR PORT TARGET...  write DIR/prometheus.yml scraping
#                                                   http://TARGET/metrics every second
#                                                   (TARGET is host:port), start on an
#                                                   empty database, wait until every
#                                                   target is up
#   prometheus-private.sh stop DIR                  stop the server started from DIR and
#                                                   wait for it to end
#   prometheus-private.sh query DIR EXPR            print the JSON answer of /api/v1/query
#
# The targets are scraped as job "quellmere". PROMETHEUS_START_TIMEOUT (seconds,
# 60 by default) bounds the wait of start. Needs Debian's prometheus package:
#   apt-get install -y --no-install-recommends prometheus
set -euo pipefail

die() { echo "prometheus-private: $*" >&2; exit 1; }

usage="usage: $0 start DIR PORT TARGET... | stop DIR | query DIR EXPR"

# Succeeds while process $1 runs. A server that has ended stays a zombie
# until its parent reaps it, and a detached server's parent is PID 1, which
# may reap only now and then (about once a second seen here): a zombie counts
# as ended.
running() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# The pid in DIR/prometheus.pid, when that process still runs and is the
# server of DIR (a pid can be reused by an unrelated process after a crash).
server_pid() {
  local pidfile="$1/prometheus.pid" pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && running "$pid" || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "--storage.tsdb.path=$1/data" || return 1
  echo "$pid"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# http_get URL [NAME VALUE]: the body of a GET of URL, with NAME=VALUE
# URL-encoded into the query string; fails on a connection error or an HTTP
# error status, after printing the body (Prometheus explains a bad query in
# it). curl where it is installed, else Python's standard library.
http_get() {
  local url="$1"
  if command -v curl >/dev/null 2>&1; then
    if [ $# -ge 3 ]; then
      curl -sS --fail-with-body --max-time 10 -G --data-urlencode "$2=$3" "$url"
    else
      curl -fsS --max-time 10 "$url"
    fi
  elif command -v python3 >/dev/null 2>&1; then
    python3 - "$@" <<'EOF'
import sys, urllib.error, urllib.parse, urllib.request
url = sys.argv[1]
if len(sys.argv) >= 4:
    url += "?" + urllib.parse.urlencode({sys.argv[2]: sys.argv[3]})
try:
    with urllib.request.urlopen(url, timeout=10) as r:
        sys.stdout.write(r.read().decode())
except urllib.error.HTTPError as e:
    sys.stdout.write(e.read().decode())
    sys.exit(22)
EOF
  else
    die "neither curl nor python3 found (install curl)"
  fi
}

# Succeeds when every target of DIR/targets shows health "up" in the
# Prometheus answer $1 of /api/v1/targets. An up target has an empty
# lastError, so no closing brace lies between its scrapeUrl and its health.
all_targets_up() {
  local answer="$1" target entries entry
  while read -r target; do
    # Captured whole rather than piped into grep -q, whose early exit would
    # fail the pipeline under pipefail.
    entries=$(printf '%s' "$answer" | grep -oE '"scrapeUrl":"[^"]*"[^}]*"health":"[a-z]*"' || true)
    entry=$(printf '%s\n' "$entries" | grep -F "\"scrapeUrl\":\"http://$target/metrics\"" || true)
    [[ "$entry" == *'"health":"up"' ]] || return 1
  done <"$dir/targets"
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "$usage"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

case "$cmd" in
start)
  port=${3:-}
  [[ "$port" =~ ^[0-9]+$ ]] || die "start needs a TCP port; $usage"
  shift 3
  [ $# -ge 1 ] || die "start needs at least one TARGET (host:port); $usage"
  for target in "$@"; do
    [[ "$target" =~ ^[A-Za-z0-9._-]+:[0-9]+$|^\[[0-9A-Fa-f:]+\]:[0-9]+$ ]] \
      || die "target '$target' is not host:port"
  done
  # A port in the kernel's ephemeral range can be held at any moment by an
  # outgoing connection, and a probe of it can connect to itself.
  read -r eph_lo eph_hi < /proc/sys/net/ipv4/ip_local_port_range || { eph_lo=32768; eph_hi=60999; }
  if [ "$port" -ge "$eph_lo" ] && [ "$port" -le "$eph_hi" ]; then
    echo "prometheus-private: warning: port $port lies in the ephemeral range $eph_lo-$eph_hi; a port below $eph_lo is safer" >&2
  fi
  if pid=$(server_pid "$dir"); then
    echo "prometheus-private: server of $dir already running (pid $pid)"
    exit 0
  fi
  if port_in_use "$port"; then
    die "port $port on 127.0.0.1 is taken by another program; choose another port"
  fi
  prometheus=$(command -v prometheus) \
    || die "prometheus not found (apt-get install -y --no-install-recommends prometheus)"

  # One scrape a second, and a scrape timeout below the interval, so that a
  # hung target shows as down before the next scrape is due.
  {
    echo "# Written by prometheus-private.sh; rewritten at every start."
    echo "global:"
    echo "  scrape_interval: 1s"
    echo "  scrape_timeout: 800ms"
    echo "  evaluation_interval: 1s"
    echo "scrape_configs:"
    echo "  - job_name: quellmere"
    echo "    metrics_path: /metrics"
    echo "    static_configs:"
    echo "      - targets:"
    for target in "$@"; do echo "          - '$target'"; done
  } >"$dir/prometheus.yml"
  printf '%s\n' "$@" >"$dir/targets"
  echo "$port" >"$dir/port"
  rm -f "$dir/prometheus.pid"
  # Every start begins with an empty database: series of an earlier run were
  # never marked stale and would answer queries for five more minutes.
  rm -rf "$dir/data"

  # Console templates are not used; pointing them into DIR keeps the server
  # away from /etc/prometheus, which holds the system service's files.
  ( cd "$dir" && exec setsid "$prometheus" \
      --config.file="$dir/prometheus.yml" \
      --storage.tsdb.path="$dir/data" \
      --web.listen-address="127.0.0.1:$port" \
      --web.console.templates="$dir/consoles" \
      --web.console.libraries="$dir/console_libraries" \
      </dev/null >>"$dir/prometheus.log" 2>&1 ) &
  pid=$!
  echo "$pid" >"$dir/prometheus.pid"

  # /-/ready answers as soon as the TSDB is open, but a static target shows
  # as up only after the target discovery has handed it to the scraper
  # (throttled to once in 5 s) and its first scrape has ended: wait for both.
  timeout=${PROMETHEUS_START_TIMEOUT:-60}
  deadline=$(( $(date +%s) + timeout ))
  ready=0
  answer=""
  while [ "$(date +%s)" -lt "$deadline" ]; do
    running "$pid" || { tail -n 30 "$dir/prometheus.log" >&2 || true; die "server exited during start"; }
    if [ "$ready" = 0 ] && http_get "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1; then
      ready=1
    fi
    if [ "$ready" = 1 ] && answer=$(http_get "http://127.0.0.1:$port/api/v1/targets" 2>/dev/null) \
       && all_targets_up "$answer"; then
      echo "prometheus-private: server of $dir ready on 127.0.0.1:$port, targets up: $*"
      exit 0
    fi
    sleep 0.2
  done
  tail -n 30 "$dir/prometheus.log" >&2 || true
  if [ "$ready" = 0 ]; then
    echo "prometheus-private: /-/ready never answered" >&2
  else
    echo "prometheus-private: last answer of /api/v1/targets: $answer" >&2
  fi
  bash "$0" stop "$dir" || true
  die "server did not get ready with every target up within ${timeout} s"
  ;;
stop)
  if pid=$(server_pid "$dir"); then
    kill "$pid"
    for _ in $(seq 1 300); do
      running "$pid" || { rm -f "$dir/prometheus.pid"; exit 0; }
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      running "$pid" || break
      sleep 0.1
    done
  fi
  rm -f "$dir/prometheus.pid"
  ;;
query)
  expr=${3:-}
  [ -n "$expr" ] || die "query needs an expression; $usage"
  [ -f "$dir/port" ] || die "no server was started from $dir"
  server_pid "$dir" >/dev/null || die "the server of $dir is not running"
  port=$(cat "$dir/port")
  rc=0
  http_get "http://127.0.0.1:$port/api/v1/query" query "$expr" || rc=$?
  echo
  exit "$rc"
  ;;
*)
  die "unknown command $cmd; $usage"
  ;;
esac
