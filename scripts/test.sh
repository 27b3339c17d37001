#!/usr/bin/env bash
# Installs what is missing, builds the asan preset (ASan + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$(nproc)"
