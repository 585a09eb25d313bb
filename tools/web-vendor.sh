#!/usr/bin/env bash
# Copies the dashboard's chart and map libraries from npm into web/vendor/,
# where they are committed and built into the executable: runs `npm ci` in
# web/ (the exact versions of web/package-lock.json) and copies the files the
# page loads together with their licenses. Run it after changing a version in
# web/package.json (`npm install --save-exact NAME@VERSION` in web/), then
# commit web/vendor/.
#
#   bash tools/web-vendor.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web="$root/web"
cd "$web"
npm ci --no-audit --no-fund

modules="$web/node_modules"
vendor="$web/vendor"
rm -rf "$vendor"
mkdir -p "$vendor/chart.js" "$vendor/leaflet/images"

# Chart.js as one file (the UMD build, which also holds its colour helper
# @kurkle/color); it defines the global Chart.
cp "$modules/chart.js/dist/chart.umd.min.js" "$vendor/chart.js/"
cp "$modules/chart.js/LICENSE.md" "$vendor/chart.js/LICENSE.md"
cp "$modules/@kurkle/color/LICENSE" "$vendor/chart.js/LICENSE-kurkle-color"

# Leaflet: the script (global L), its stylesheet, and the images that the
# stylesheet names relative to itself (images/...).
cp "$modules/leaflet/dist/leaflet.js" "$modules/leaflet/dist/leaflet.css" "$vendor/leaflet/"
cp "$modules/leaflet/dist/images/"*.png "$vendor/leaflet/images/"
cp "$modules/leaflet/LICENSE" "$vendor/leaflet/LICENSE"

chart=$(node -p "require('$modules/chart.js/package.json').version")
leaflet=$(node -p "require('$modules/leaflet/package.json').version")
echo "web-vendor: chart.js $chart, leaflet $leaflet copied into web/vendor/:"
(cd "$vendor" && find . -type f | sort | sed 's|^\./|  |')
