#!/usr/bin/env bash
# Runs the dashboard's page against the real program: in a network namespace
# of its own (UDP port 1700 and the ports below are private to it), a private
# MariaDB, Quellmere with [HTTP] in a temporary folder, the gateway simulator
# feeding it, and headless Chromium checking each view against the database
# (program.e2e.mjs). Needs root (unshare) and a build of the program and the
# simulator. Exits non-zero when anything fails, a server that cannot start
# included.
#
#   run.sh BUILD_DIR
#
# QUELLMERE_SCREENSHOTS names a folder that keeps a screenshot of each view.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: run.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
[ -x "$build/quellmere" ] && [ -x "$build/tools/quellmere-gwsim" ] || {
  echo "run.sh: no quellmere or tools/quellmere-gwsim in $build" >&2; exit 2; }
# The npm packages and the browser, as the stand-in tests have them.
bash "$root/tests/browser/run.sh" --prepare-only

exec unshare -n bash -s "$build" "$here" "$root" <<'INNER'
set -euo pipefail
build=$1 here=$2 root=$3
ip link set lo up
work=$(mktemp -d /tmp/quellmere-browser-XXXXXX)
db="$work/db"
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null || true
  bash "$root/tools/mariadb-private.sh" stop "$db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/tools/mariadb-private.sh" start "$db" 13091 >/dev/null
sql() { bash "$root/tools/mariadb-private.sh" sql "$db" "$@"; }
sql -e "CREATE USER 'dash'@'127.0.0.1' IDENTIFIED BY 'pw'; GRANT ALL ON qm.* TO 'dash'@'127.0.0.1'; CREATE DATABASE qm;"
mkdir "$work/run"
cat > "$work/run/config.ini" <<INI
[Database]
host=127.0.0.1
port=13091
user=dash
password=pw
dbname=qm
[Application]
loglevel=2
[HTTP]
listen=127.0.0.1:9170
INI
(cd "$work/run" && exec "$build/quellmere" </dev/null >"$work/run/out.txt" 2>&1) &
program=$!
for _ in $(seq 100); do
  grep -q "Waiting for packets" "$work/run/out.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q "Waiting for packets" "$work/run/out.txt" || { cat "$work/run/out.txt"; echo "run.sh: Quellmere did not start" >&2; exit 1; }
# 4 gateways, 150 devices of several operators, 600 uplinks.
"$build/tools/quellmere-gwsim" --gateways 4 --devices 150 --count 600 --seed 7 >/dev/null
# Stored, and the history written too (it follows every 2 s).
for _ in $(seq 100); do
  [ "$(sql -N qm -e 'SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog')" = 600 ] &&
    [ "$(sql -N qm -e 'SELECT COALESCE(SUM(uplinks), 0) FROM quellmere_gateway')" = 600 ] && break
  sleep 0.1
done
export QUELLMERE_URL=http://127.0.0.1:9170/ QUELLMERE_GWSIM="$build/tools/quellmere-gwsim"
export QUELLMERE_SQL="bash $root/tools/mariadb-private.sh sql $db -N qm -e"
cd "$here"
node --test --test-concurrency=1 program.e2e.mjs
INNER
