#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds
# with warnings as errors, starts a private MariaDB and a private 3-node
# Galera cluster on loopback (tools/galera-cluster.sh: 127.0.0.1, .2 and .3;
# the metrics tests start private Prometheus servers of their own), and runs
# every test: all tests in the normal build, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests and the
# threaded database tests under ThreadSanitizer, the dashboard's browser tests
# in headless Chromium against a stand-in API and against the real program fed
# by the simulator (screenshots of each view into QUELLMERE_SCREENSHOTS,
# build/screenshots by default), and every fuzz target for a few seconds
# (QUELLMERE_FUZZ_SECONDS each, 3 by default), and the Debian package
# (tests/package/run.sh: built, checked by lintian, installed, run as its
# unit would run it on the private MariaDB, upgraded, removed and purged).
# Exits non-zero when anything
# fails. The database servers are stopped however the run ends.
#
#   bash tools/run-tests.sh
#
# Environment: QUELLMERE_TEST_DB_PORT (13061) and QUELLMERE_TEST_GALERA_PORT
# (13400; the cluster also takes the 33 ports after it) for other ports.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

bash tools/install-deps.sh browser

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLMERE_WERROR=ON >/dev/null
cmake --build build/test -j"$jobs"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQUELLMERE_SANITIZE=ON -DQUELLMERE_WERROR=ON >/dev/null
cmake --build build/asan -j"$jobs"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUELLMERE_TSAN=ON -DQUELLMERE_WERROR=ON >/dev/null
cmake --build build/tsan -j"$jobs"

# The private servers of the tests are stopped however the run ends: the
# MariaDB and the Galera cluster started here, and every Prometheus server and
# Mosquitto broker a test started under build/test-prometheus and
# build/test-mosquitto (a test stops its own; this catches a test that was
# killed). The cluster's folder name must stay short
# (its nodes' unix sockets live in it).
dbdir="$root/build/test-db"
promdir="$root/build/test-prometheus"
mqttdir="$root/build/test-mosquitto"
port=${QUELLMERE_TEST_DB_PORT:-13061}
galera_dir="$root/build/test-galera"
galera_tmp=
if [ "${#galera_dir}" -gt 70 ]; then galera_tmp=$(mktemp -d /tmp/quellmere-galera.XXXXXX); galera_dir=$galera_tmp; fi
galera_port=${QUELLMERE_TEST_GALERA_PORT:-13400}
stop_servers() {
  local d
  for d in "$promdir"/*/; do
    [ -d "$d" ] && { bash "$root/tools/prometheus-private.sh" stop "$d" || true; }
  done
  for d in "$mqttdir"/*/; do
    [ -d "$d" ] && { bash "$root/tools/mosquitto-private.sh" stop "$d" || true; }
  done
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" || true
  bash "$root/tools/galera-cluster.sh" stop "$galera_dir" || true
  if [ -n "$galera_tmp" ]; then rm -rf "$galera_tmp"; fi
}
stop_servers
rm -rf "$promdir" "$mqttdir"
mkdir -p "$promdir" "$mqttdir"
trap stop_servers EXIT
bash tools/mariadb-private.sh start "$dbdir" "$port"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
bash tools/mariadb-private.sh sql "$dbdir" -e "
  CREATE USER IF NOT EXISTS 'quellmere_test'@'127.0.0.1' IDENTIFIED BY '$password';
  ALTER USER 'quellmere_test'@'127.0.0.1' IDENTIFIED BY '$password';
  GRANT ALL PRIVILEGES ON *.* TO 'quellmere_test'@'127.0.0.1' WITH GRANT OPTION;"

bash tools/galera-cluster.sh start "$galera_dir" "$galera_port"
bash tools/galera-cluster.sh sql "$galera_dir" 1 -e "
  CREATE USER IF NOT EXISTS 'quellmere_test'@'127.0.0.%' IDENTIFIED BY '$password';
  ALTER USER 'quellmere_test'@'127.0.0.%' IDENTIFIED BY '$password';
  GRANT ALL PRIVILEGES ON *.* TO 'quellmere_test'@'127.0.0.%' WITH GRANT OPTION;"

export QUELLMERE_TEST_DB_HOST=127.0.0.1
export QUELLMERE_TEST_DB_PORT=$port
export QUELLMERE_TEST_DB_USER=quellmere_test
export QUELLMERE_TEST_DB_PASSWORD=$password
export QUELLMERE_MARIADB_SCRIPT="$root/tools/mariadb-private.sh"
export QUELLMERE_PROMETHEUS_SCRIPT="$root/tools/prometheus-private.sh"
export QUELLMERE_PROMETHEUS_DIR="$promdir"
export QUELLMERE_MOSQUITTO_SCRIPT="$root/tools/mosquitto-private.sh"
export QUELLMERE_MOSQUITTO_DIR="$mqttdir"
export QUELLMERE_TEST_CLUSTER_HOSTS=127.0.0.1,127.0.0.2,127.0.0.3
export QUELLMERE_TEST_CLUSTER_PORT=$galera_port
export QUELLMERE_TEST_CLUSTER_USER=quellmere_test
export QUELLMERE_TEST_CLUSTER_PASSWORD=$password
export QUELLMERE_TEST_CLUSTER_DIR=$galera_dir
export QUELLMERE_GALERA_SCRIPT="$root/tools/galera-cluster.sh"

status=0
echo "== all tests (plain build)"
(cd build/test && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1
# Only the plain build's tests use the cluster.
bash tools/galera-cluster.sh stop "$galera_dir" || true
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" -L unit --timeout 900) || status=1
echo "== unit tests and threaded database tests under ThreadSanitizer"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L 'unit|threads' --timeout 900) \
  || status=1
echo "== browser tests of the dashboard (headless Chromium, stand-in API)"
QUELLMERE_SCREENSHOTS=${QUELLMERE_SCREENSHOTS:-$root/build/screenshots} bash tests/browser/run.sh || status=1
echo "== browser tests of the dashboard against the real program (its own network namespace and database)"
QUELLMERE_SCREENSHOTS=${QUELLMERE_SCREENSHOTS:-$root/build/screenshots}/program bash tests/browser/program/run.sh build/test \
  || status=1
echo "== the Debian package: build, lintian, install, run as the service, upgrade, remove, purge"
QUELLMERE_TEST_DB_SOCKET="$dbdir/mariadb.sock" bash tests/package/run.sh || status=1
echo "== fuzz targets, ${QUELLMERE_FUZZ_SECONDS:-3} s each"
bash fuzz/run.sh "${QUELLMERE_FUZZ_SECONDS:-3}" || status=1
exit $status
