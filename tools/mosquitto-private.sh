#!/usr/bin/env bash
# A private Mosquitto broker for tests, benchmarks and local runs: its own
# folder for configuration, pid file and log, a listener on one loopback TCP
# port, anonymous clients, no persistence. Never the system service, never
# /etc/mosquitto, and never a broker that someone else left running.
#
#   mosquitto-private.sh start DIR PORT   write DIR/mosquitto.conf, start the broker
#                                         on 127.0.0.1:PORT and wait until it accepts
#                                         connections
#   mosquitto-private.sh stop DIR         stop the broker started from DIR and wait
#                                         for it to end
#
# MOSQUITTO_START_TIMEOUT (seconds, 20 by default) bounds the wait of start.
# Needs Debian's mosquitto package (tools/install-deps.sh installs it).
set -euo pipefail

die() { echo "mosquitto-private: $*" >&2; exit 1; }

usage="usage: $0 start DIR PORT | stop DIR"

# Succeeds while process $1 runs; a zombie (ended, not yet reaped by its
# parent) counts as ended.
running() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# The pid in DIR/mosquitto.pid, when that process still runs and is the
# broker of DIR (a pid can be reused by an unrelated process after a crash).
server_pid() {
  local pidfile="$1/mosquitto.pid" pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && running "$pid" || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$1/mosquitto.conf" || return 1
  echo "$pid"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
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
  if pid=$(server_pid "$dir"); then
    echo "mosquitto-private: broker of $dir already running (pid $pid)"
    exit 0
  fi
  if port_in_use "$port"; then
    die "port $port on 127.0.0.1 is taken by another program; choose another port"
  fi
  mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  [ -x "$mosquitto" ] || die "mosquitto not found (apt-get install -y --no-install-recommends mosquitto)"
  # Run as the invoking user (as root it would switch to the user
  # "mosquitto", which may not write DIR).
  {
    echo "# Written by mosquitto-private.sh; rewritten at every start."
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "user $(id -un)"
    echo "log_dest file $dir/mosquitto.log"
    echo "log_type error"
    echo "log_type warning"
    echo "log_type notice"
    echo "max_queued_messages 100000"
  } >"$dir/mosquitto.conf"
  rm -f "$dir/mosquitto.pid"
  ( cd "$dir" && exec setsid "$mosquitto" -c "$dir/mosquitto.conf" </dev/null >>"$dir/mosquitto.out" 2>&1 ) &
  pid=$!
  echo "$pid" >"$dir/mosquitto.pid"
  timeout=${MOSQUITTO_START_TIMEOUT:-20}
  deadline=$(( $(date +%s) + timeout ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    running "$pid" || { tail -n 20 "$dir/mosquitto.out" "$dir/mosquitto.log" >&2 || true; die "broker exited during start"; }
    if port_in_use "$port"; then
      echo "mosquitto-private: broker of $dir ready on 127.0.0.1:$port (pid $pid)"
      exit 0
    fi
    sleep 0.05
  done
  bash "$0" stop "$dir" || true
  die "broker did not accept connections within ${timeout} s"
  ;;
stop)
  if pid=$(server_pid "$dir"); then
    kill "$pid"
    for _ in $(seq 1 100); do
      running "$pid" || { rm -f "$dir/mosquitto.pid"; exit 0; }
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      running "$pid" || break
      sleep 0.1
    done
  fi
  rm -f "$dir/mosquitto.pid"
  ;;
*)
  die "unknown command $cmd; $usage"
  ;;
esac
