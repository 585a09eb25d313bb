#!/usr/bin/env bash
# The Debian package end to end, as root on a Debian 12 machine where
# systemd does not run: builds the package from a copy of the tree (under
# build/package, so the tree stays clean), checks it with lintian (any E: or
# W: fails), installs it with apt-get, checks its files, owners and modes,
# checks the unit (systemd-analyze verify, and security: 2.0 or lower), sets
# up a database with quellmere-setup-db, runs the unit's ExecStartPre and
# ExecStart lines as the user quellmere in the unit's working directory on
# the test's private MariaDB, sends gateway traffic with quellmere-gwsim and
# checks the table; then installs a second package of a higher version over
# the edited config, removes and purges it. The package is purged, the test
# database and account dropped, and the user quellmere removed (when this
# run made it) however the test ends.
#
#   bash tests/package/run.sh
#
# Environment: QUELLMERE_TEST_DB_HOST, _PORT (the private MariaDB of
# tools/run-tests.sh, reached over TCP by the program) and
# QUELLMERE_TEST_DB_SOCKET (its unix socket, where quellmere-setup-db talks
# to it as root). QUELLMERE_PACKAGE_REUSE=1 takes the packages a former run
# left in build/package instead of building them again (to rerun the rest).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$root/build/package
jobs=$(nproc 2>/dev/null || echo 2)
: "${QUELLMERE_TEST_DB_HOST:?}" "${QUELLMERE_TEST_DB_PORT:?}" "${QUELLMERE_TEST_DB_SOCKET:?}"
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
step() { echo "package test: $*"; }
# `stat` of a path as "MODE OWNER:GROUP".
mode_of() { stat -c '%a %U:%G' "$1"; }
expect_eq() { [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"; }
sql() { mariadb --no-defaults --protocol=socket --socket="$QUELLMERE_TEST_DB_SOCKET" -uroot --batch --skip-column-names "$@"; }
free_port() {  # a free port of 127.0.0.1: udp or tcp
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}

[ "$(id -u)" = 0 ] || fail "run it as root: it installs and purges the package"
pkg_status() { dpkg-query -W -f='${db:Status-Status}' quellmere 2>/dev/null || true; }
case "$(pkg_status)" in
  ''|not-installed) ;;
  *) fail "the package quellmere is on this machine already ($(pkg_status)); the test would replace it" ;;
esac
user_existed=no
getent passwd quellmere >/dev/null && user_existed=yes
dbname=qm_package_$$
dbuser=qm_pkg_$$
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  if [ -n "$(pkg_status)" ] && [ "$(pkg_status)" != not-installed ]; then
    apt-get purge -y quellmere >/dev/null 2>&1 || true
  fi
  sql -e "DROP DATABASE IF EXISTS \`$dbname\`; DROP USER IF EXISTS '$dbuser'@'127.0.0.1';" 2>/dev/null || true
  if [ "$user_existed" = no ] && getent passwd quellmere >/dev/null; then
    userdel quellmere 2>/dev/null || true
    getent group quellmere >/dev/null && groupdel quellmere 2>/dev/null || true
  fi
}
trap cleanup EXIT

# --- Build: the tree's files (tracked and new, not ignored) in a copy.
version=$(sed -n 's/^project(quellmere VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
version2=$version.99
deb1=$work/quellmere_${version}_amd64.deb
deb2=$work/quellmere_${version2}_amd64.deb
if [ "${QUELLMERE_PACKAGE_REUSE:-}" = 1 ] && [ -f "$deb1" ] && [ -f "$deb2" ]; then
  step "taking $deb1 and $deb2 of a former run"
else
  rm -rf "$work"
  mkdir -p "$work/quellmere"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard | python3 -c '
import os, sys
names = [n for n in sys.stdin.buffer.read().split(b"\0") if n and not n.startswith(b"build/") and os.path.lexists(n)]
sys.stdout.buffer.write(b"".join(n + b"\0" for n in names))' | tar --null -T - -cf -) | tar -xf - -C "$work/quellmere"
  step "building quellmere_${version} (log: $work/build-1.log)"
  start=$SECONDS
  (cd "$work/quellmere" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -b -us -uc) \
    >"$work/build-1.log" 2>&1 || { tail -30 "$work/build-1.log"; fail "dpkg-buildpackage"; }
  [ -f "$deb1" ] || fail "no $deb1"
  step "built in $((SECONDS - start)) s"
  # The second package: a higher version in debian/changelog alone, built
  # without cleaning, so it holds the same binaries (no second compile; they
  # still say $version). A real release changes CMakeLists.txt too, which the
  # configure step checks.
  {
    printf 'quellmere (%s) bookworm; urgency=medium\n\n  * Package test: a higher version.\n\n' "$version2"
    printf ' -- Package Test <test@localhost.invalid>  %s\n\n' "$(date -R)"
    cat "$work/quellmere/debian/changelog"
  } >"$work/changelog" && mv "$work/changelog" "$work/quellmere/debian/changelog"
  (cd "$work/quellmere" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -b -us -uc -nc) \
    >"$work/build-2.log" 2>&1 || { tail -30 "$work/build-2.log"; fail "dpkg-buildpackage of $version2"; }
  [ -f "$deb2" ] || fail "no $deb2"
fi

# --- lintian: no error, no warning (overrides carry their reasons).
step "lintian"
lintian --fail-on error,warning --display-info "$deb1" | tee "$work/lintian.txt" || fail "lintian"
if grep -E '^[EW]: ' "$work/lintian.txt"; then fail "lintian found errors or warnings"; fi

# --- Install and check the files.
step "installing $deb1"
apt-get install -y "$deb1" >"$work/install-1.log" 2>&1 || { cat "$work/install-1.log"; fail "apt-get install"; }
expect_eq "quellmere --version" "$(quellmere --version)" "Quellmere $version"
getent passwd quellmere >/dev/null || fail "no user quellmere"
getent group quellmere >/dev/null || fail "no group quellmere"
expect_eq "the user's shell" "$(getent passwd quellmere | cut -d: -f7)" /usr/sbin/nologin
expect_eq /etc/quellmere/config.ini "$(mode_of /etc/quellmere/config.ini)" "640 root:quellmere"
expect_eq /var/lib/quellmere "$(mode_of /var/lib/quellmere)" "750 quellmere:quellmere"
dpkg-query -W -f='${Conffiles}\n' quellmere | grep -q '^ /etc/quellmere/config.ini ' || fail "config.ini is no conffile"
for f in /usr/bin/quellmere /usr/bin/quellmere-gwsim /usr/bin/quellmere-devicelog /usr/sbin/quellmere-setup-db \
         /usr/share/man/man1/quellmere.1.gz /usr/share/man/man5/quellmere-config.5.gz \
         /usr/share/man/man1/quellmere-gwsim.1.gz /usr/share/man/man1/quellmere-devicelog.1.gz \
         /usr/share/man/man8/quellmere-setup-db.8.gz \
         /usr/share/quellmere/grafana/quellmere.json /usr/share/quellmere/prometheus/quellmere-alerts.yml \
         /usr/lib/sysusers.d/quellmere.conf /lib/systemd/system/quellmere.service; do
  [ -f "$f" ] || fail "missing $f"
done
cmp -s /usr/share/quellmere/grafana/quellmere.json "$root/contrib/grafana/quellmere.json" || fail "grafana json differs"

# --- The unit.
unit=/lib/systemd/system/quellmere.service
step "systemd-analyze verify and security"
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
score=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for quellmere.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no security score"
step "exposure $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is above 2.0"
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
exec_start=$(unit_value ExecStart)
exec_start_pre=$(unit_value ExecStartPre)
workdir=$(unit_value WorkingDirectory)
expect_eq "unit user" "$(unit_value User)" quellmere
[ -n "$exec_start" ] && [ -n "$exec_start_pre" ] && [ -n "$workdir" ] || fail "unit without ExecStart, ExecStartPre or WorkingDirectory"
# As the unit runs them: its user and groups, its working directory, no input.
as_service() { (cd "$workdir" && exec setpriv --reuid=quellmere --regid=quellmere --init-groups -- "$@" </dev/null); }

# --- The database: made twice (the second run keeps it), then the config.
step "quellmere-setup-db"
quellmere-setup-db --socket "$QUELLMERE_TEST_DB_SOCKET" --database "$dbname" --user "$dbuser" >"$work/db-1.ini"
sql -e "CREATE TABLE \`$dbname\`.keep_me (n INT); INSERT INTO \`$dbname\`.keep_me VALUES (7);"
quellmere-setup-db --socket "$QUELLMERE_TEST_DB_SOCKET" --database "$dbname" --user "$dbuser" >"$work/db.ini"
expect_eq "the database after a second run" "$(sql -e "SELECT n FROM \`$dbname\`.keep_me")" 7
sql -e "DROP TABLE \`$dbname\`.keep_me"
grants=$(sql -e "SHOW GRANTS FOR '$dbuser'@'127.0.0.1'" | grep -v 'USAGE ON')
expect_eq "the account's privileges" "$grants" \
  "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, INDEX, ALTER ON \`$dbname\`.* TO \`$dbuser\`@\`127.0.0.1\`"
setting() { sed -n "s/^$1=//p" "$work/db.ini"; }
udp_port=$(free_port udp)
http_port=$(free_port tcp)
# The operator's edit: the [Database] lines printed, the ports of this test.
sed -i -e "s/^host=.*/host=$QUELLMERE_TEST_DB_HOST/" -e "s/^port=3306$/port=$QUELLMERE_TEST_DB_PORT/" \
       -e "s/^user=quellmere$/user=$(setting user)/" -e "s/^password=.*/password=$(setting password)/" \
       -e "s/^dbname=.*/dbname=$(setting dbname)/" -e "s/^;listen=1700$/listen=127.0.0.1:$udp_port/" \
       -e "s/^listen=127.0.0.1:9170$/listen=127.0.0.1:$http_port/" /etc/quellmere/config.ini
expect_eq "the edited config's mode" "$(mode_of /etc/quellmere/config.ini)" "640 root:quellmere"

# --- Run it as the unit would.
step "ExecStartPre as quellmere: $exec_start_pre"
# shellcheck disable=SC2086  # the unit's line, split into words as systemd does
as_service $exec_start_pre || fail "ExecStartPre"
step "ExecStart as quellmere: $exec_start"
# One subshell that execs: $! is the program's own process id.
# shellcheck disable=SC2086
(cd "$workdir" && exec setpriv --reuid=quellmere --regid=quellmere --init-groups -- $exec_start </dev/null) \
  >"$work/program.log" 2>&1 &
program_pid=$!
for _ in $(seq 300); do
  grep -q "Waiting for packets" "$work/program.log" && break
  kill -0 "$program_pid" 2>/dev/null || { cat "$work/program.log"; fail "the program ended"; }
  sleep 0.1
done
grep -q "Waiting for packets" "$work/program.log" || { cat "$work/program.log"; fail "the program did not start"; }
expect_eq "/health" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/health")" 200
quellmere-gwsim --port "$udp_port" --gateways 2 --devices 5 --count 40 --seed 29 >"$work/gwsim.log" 2>&1 ||
  { cat "$work/gwsim.log"; fail "quellmere-gwsim"; }
rows=
for _ in $(seq 150); do
  rows=$(sql -e "SELECT COUNT(*), COALESCE(SUM(packet_counter), 0) FROM \`$dbname\`.devicelog")
  [ "$rows" = "$(printf '5\t40')" ] && break
  sleep 0.2
done
expect_eq "devicelog (devices, uplinks)" "$rows" "$(printf '5\t40')"
expect_eq "journal folder" "$(stat -c %U /var/lib/quellmere/journal)" quellmere
kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
program_pid=
expect_eq "exit status after SIGTERM" "$status" 0
instance=$(cat /var/lib/quellmere/journal/instance)

# --- Upgrade over the edited config.
echo "; the operator's own line" >>/etc/quellmere/config.ini
cp /etc/quellmere/config.ini "$work/config.edited"
step "upgrading to $deb2"
apt-get install -y "$deb2" >"$work/install-2.log" 2>&1 || { cat "$work/install-2.log"; fail "apt-get install (upgrade)"; }
expect_eq "version after the upgrade" "$(dpkg-query -W -f='${Version}' quellmere)" "$version2"
cmp -s /etc/quellmere/config.ini "$work/config.edited" || fail "the upgrade changed the edited config"
expect_eq "config after the upgrade" "$(mode_of /etc/quellmere/config.ini)" "640 root:quellmere"
expect_eq "journal after the upgrade" "$(cat /var/lib/quellmere/journal/instance)" "$instance"
# shellcheck disable=SC2086
as_service $exec_start_pre >/dev/null || fail "ExecStartPre after the upgrade"

# --- Remove: the config and the journal stay. Purge: both go, the database stays.
step "remove"
apt-get remove -y quellmere >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
[ ! -e /usr/bin/quellmere ] || fail "/usr/bin/quellmere after remove"
cmp -s /etc/quellmere/config.ini "$work/config.edited" || fail "config after remove"
[ -f /var/lib/quellmere/journal/instance ] || fail "journal gone after remove"
step "purge"
apt-get purge -y quellmere >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
[ ! -e /etc/quellmere ] || fail "/etc/quellmere after purge"
[ ! -e /var/lib/quellmere ] || fail "/var/lib/quellmere after purge"
expect_eq "devicelog after purge" "$(sql -e "SELECT COUNT(*) FROM \`$dbname\`.devicelog")" 5
step "passed"
