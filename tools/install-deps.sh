#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when
# any is missing: one apt-get update, then one install. clang and its runtime
# libraries (libFuzzer, the sanitizers) build the fuzz targets; libmicrohttpd
# serves HTTP, nettle hashes the [HTTP] password, nlohmann-json writes its JSON; libcurl is the tests' HTTP
# client, curl the bench's; prometheus (server and promtool) checks the
# metrics in the tests; galera-4 and rsync run the tests' 3-node cluster
# (tools/galera-cluster.sh); nginx with its stream module is the UDP balancer
# of the balancer test; libsystemd-dev gives sd_notify; debhelper, dpkg-dev,
# fakeroot and lintian build and check the Debian package, systemd's
# systemd-analyze checks its unit (systemd need not run). No server the
# packages bring is started as a system service: the tests start their own.
#
#   install-deps.sh           what building, running and the C++ tests need
#   install-deps.sh browser   that, plus the dashboard's browser tests: Debian's
#                             chromium-headless-shell, and Node.js with npm
#                             (Debian's, only when the machine has no node of
#                             its own; the tests need Node.js 20 or later)
set -euo pipefail
packages=(cmake make g++ pkg-config libmariadb-dev mariadb-server mariadb-client
          googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
          libmicrohttpd-dev nettle-dev nlohmann-json3-dev libcurl4-gnutls-dev curl prometheus
          galera-4 rsync nginx libnginx-mod-stream mosquitto mosquitto-clients libmosquitto-dev
          libsystemd-dev systemd debhelper dpkg-dev fakeroot lintian)
case "${1:-}" in
  '') ;;
  browser)
    packages+=(chromium-headless-shell)
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    ;;
  *) echo "usage: install-deps.sh [browser]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Debian starts the service of a package it installs (a system MariaDB, an
  # nginx on port 80) unless /usr/sbin/policy-rc.d refuses it; one that
  # refuses everything is in place for the install when there is none.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# in place while tools/install-deps.sh installs packages\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
