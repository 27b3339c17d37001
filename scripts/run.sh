#!/usr/bin/env bash
# Builds the release preset and runs the core; with no flags, on examples/config.json.
# Needs only the build packages: no test tool is looked for or built.
# Env: LARCHMOOR_RUN_BUILD, the build directory (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LARCHMOOR_RUN_BUILD:-build/release}
scripts/deps.sh build
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target larchmoor-core >&2
if [ $# -eq 0 ]; then set -- -config examples/config.json; fi
exec "$build/src/cmd/larchmoor-core" "$@"
