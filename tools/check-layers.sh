#!/usr/bin/env bash
# The folders of src/ are floors: web/ (HTTP, the dashboard, the routes that
# serve the metrics) stands on all the others, and none of them may include
# anything from web/. Prints every include that breaks the rule; exits 1 when
# there is one.
#
#   bash tools/check-layers.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root/src"
bad=$(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"web/' . \
        | grep -v '^\./web/' || true)
if [ -n "$bad" ]; then
  echo "includes of web/ below it (src/web stands on base/, metrics/, link/, store/ and the rest, never the other way):"
  echo "$bad" | sed 's|^\./|  src/|'
  exit 1
fi
echo "layers: no folder below web/ includes it"
