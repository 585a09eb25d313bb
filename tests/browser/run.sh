#!/usr/bin/env bash
# Runs the dashboard's browser tests in headless Chromium: installs Debian's
# chromium-headless-shell through tools/install-deps.sh when no browser is
# there (as root), installs the npm packages from package-lock.json unless
# node_modules already matches it, then runs Node's test runner. Exits
# non-zero when anything fails, a browser that cannot start included.
#
#   run.sh [TEST_FILE...]   the given test files, or every *.test.mjs here
#   run.sh --prepare-only   the browser and the npm packages only, no test
#
# QUELLMERE_BROWSER names another Chromium binary to use; QUELLMERE_SCREENSHOTS
# a folder that keeps the screenshots of each view.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

prepare_only=false
if [ "${1:-}" = --prepare-only ]; then prepare_only=true; shift; fi
# Test files are named relative to the caller's folder.
files=()
for f in "$@"; do
  [ -f "$f" ] || { echo "run.sh: no test file $f" >&2; exit 2; }
  files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
done

if [ -z "${QUELLMERE_BROWSER:-}" ] && [ ! -x /usr/lib/chromium/chromium-headless-shell ] \
   && [ ! -x /usr/lib/chromium/chromium ] || ! command -v node >/dev/null; then
  bash "$here/../../tools/install-deps.sh" browser
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "run.sh: the browser tests need Node.js 20 or later (playwright-core); this is $(node --version)" >&2
  exit 1
fi

cd "$here"
# npm writes node_modules/.package-lock.json after each install; when it is
# newer than package-lock.json and the tree is whole, there is nothing to
# fetch, and the run works without the registry.
if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] \
   && npm ls --all >/dev/null 2>&1; then
  :
else
  npm ci --no-audit --no-fund --prefer-offline
fi

$prepare_only && exit 0
if [ ${#files[@]} -gt 0 ]; then
  exec node --test "${files[@]}"
fi
exec node --test
