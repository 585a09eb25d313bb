#!/usr/bin/env bash
# From a fresh clone to a running Quellmere, on Debian 12 as root:
#   1. installs the missing Debian packages (tools/install-deps.sh),
#   2. builds an optimised quellmere into build/release,
#   3. starts a private MariaDB server: data in run/mariadb, listening on
#      127.0.0.1 only, TCP port $QUELLMERE_DB_PORT (default 13306),
#   4. creates the database `quellmere` and the account 'quellmere'@'127.0.0.1'
#      (password generated on the first run),
#   5. writes run/config.ini (mode 0600) when there is none, with /metrics and
#      /health on 127.0.0.1, TCP port $QUELLMERE_HTTP_PORT (default 9170); an
#      existing one is never changed,
#   6. runs quellmere in run/ until Ctrl-C (SIGINT) or SIGTERM, then stops
#      Quellmere and the private server.
# Running it again reuses the data, the account and the configuration.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${QUELLMERE_DB_PORT:-13306}
# /metrics and /health on loopback, written into a new config.ini.
http_port=${QUELLMERE_HTTP_PORT:-9170}
rundir="$root/run"
dbdir="$rundir/mariadb"
config="$rundir/config.ini"

# A closed output (a pipe whose reader was ended by the same Ctrl-C) must not
# stop the script before it has stopped Quellmere and the server.
say() { { echo "quickstart: $*"; } 2>/dev/null || true; }
die() { echo "quickstart: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run it as root (it installs packages and runs the private server as root)"
[[ "$port" =~ ^[0-9]+$ ]] || die "QUELLMERE_DB_PORT must be a TCP port number"
[[ "$http_port" =~ ^[0-9]+$ ]] || die "QUELLMERE_HTTP_PORT must be a TCP port number"

say "checking packages"
bash tools/install-deps.sh

say "building build/release/quellmere"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUELLMERE_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc 2>/dev/null || echo 2)" --target quellmere quellmere-gwsim

mkdir -p "$rundir"
chmod 700 "$rundir"

quellmere_pid=
server_started=
cleanup() {
  trap - INT TERM HUP EXIT
  trap '' PIPE
  if [ -n "$quellmere_pid" ] && kill -0 "$quellmere_pid" 2>/dev/null; then
    say "stopping Quellmere"
    kill -TERM "$quellmere_pid" 2>/dev/null || true
    wait "$quellmere_pid" 2>/dev/null || true
  fi
  if [ -n "$server_started" ]; then
    say "stopping the private MariaDB server"
    bash "$root/tools/mariadb-private.sh" stop "$dbdir" || true
  fi
}
trap cleanup EXIT
trap 'say "stop requested"; cleanup; exit 0' INT TERM HUP

say "starting the private MariaDB server (data in $dbdir, 127.0.0.1:$port)"
server_started=1
bash tools/mariadb-private.sh start "$dbdir" "$port"

# The [Database] values of an existing config.ini, read as Quellmere reads them.
ini_value() {
  local want=$1 line section= key value result=
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line//$'\r'/}
    line="${line#"${line%%[![:blank:]]*}"}"
    line="${line%"${line##*[![:blank:]]}"}"
    case "$line" in ''|';'*|'#'*) continue ;; esac
    if [[ "$line" == \[*\] ]]; then section=${line:1:${#line}-2}; continue; fi
    [[ "$line" == *=* && "$section" == Database ]] || continue
    key=${line%%=*}; value=${line#*=}
    key="${key%"${key##*[![:blank:]]}"}"
    value="${value#"${value%%[![:blank:]]*}"}"
    [ "$key" = "$want" ] && result=$value
  done < "$config"
  printf '%s' "$result"
}

if [ -f "$config" ]; then
  say "using the existing $config"
  db_host=$(ini_value host); db_port=$(ini_value port)
  db_user=$(ini_value user); db_password=$(ini_value password); db_name=$(ini_value dbname)
  if [ "$db_host" != 127.0.0.1 ] || [ "$db_port" != "$port" ]; then
    say "note: $config points at $db_host:$db_port, not at the private server (127.0.0.1:$port)"
    db_user=
  fi
else
  db_user=quellmere
  db_name=quellmere
  db_password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24)
  (
    umask 077
    cat > "$config.new" <<INI
[Database]
host=127.0.0.1
port=$port
user=$db_user
password=$db_password
dbname=$db_name
[Application]
loglevel=2
[HTTP]
listen=127.0.0.1:$http_port
INI
  )
  chmod 600 "$config.new"
  mv "$config.new" "$config"
  say "wrote $config (mode 0600)"
fi

# The database and the account of config.ini exist on the private server
# (again after its data folder was removed). The statements go through
# standard input, so the password shows in no process list.
if [ -n "$db_user" ]; then
  sql_text() { local v=${1//\\/\\\\}; v=${v//\'/\\\'}; printf "'%s'" "$v"; }
  sql_name() { local v=${1//\`/\`\`}; printf '`%s`' "$v"; }
  bash tools/mariadb-private.sh sql "$dbdir" <<SQL
CREATE DATABASE IF NOT EXISTS $(sql_name "$db_name") CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS $(sql_text "$db_user")@'127.0.0.1' IDENTIFIED BY $(sql_text "$db_password");
GRANT ALL PRIVILEGES ON $(sql_name "$db_name").* TO $(sql_text "$db_user")@'127.0.0.1';
SQL
fi

say "running Quellmere in $rundir (Ctrl-C stops it and the private server)"
say "in another shell: build/release/tools/quellmere-gwsim --gateways 3 --devices 20 --count 500"
say "                  (cd run && ../tools/devicelog)"
if grep -q '^\[HTTP\]' "$config" 2>/dev/null; then
  http_address=$(sed -n '/^\[HTTP\]/,/^\[/s/^listen *= *//p' "$config" | head -n 1)
  say "                  curl -s http://$http_address/health"
  say "the dashboard: http://$http_address/ (from another machine through ssh -L 9170:$http_address ...)"
fi
cd "$rundir"
# Quellmere runs as a child that the script waits for, so that a signal to
# the script alone (SIGTERM from a service manager, SIGINT from a terminal)
# is handled at once and stops both Quellmere and the server.
"$root/build/release/quellmere" </dev/null &
quellmere_pid=$!
status=0
wait "$quellmere_pid" || status=$?
quellmere_pid=
say "Quellmere ended with status $status"
exit "$status"
