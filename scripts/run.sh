#!/usr/bin/env bash
# Builds the release preset and runs the core; with no flags, on examples/config.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target larchmoor-core >&2
if [ $# -eq 0 ]; then set -- -config examples/config.json; fi
exec build/release/src/cmd/larchmoor-core "$@"
