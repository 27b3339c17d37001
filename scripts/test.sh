#!/usr/bin/env bash
# Installs what is missing, then runs every test:
#   1. the whole suite under ASan + UBSan (asan preset), load and fault tests included;
#   2. the tests that exercise concurrency (statistics, logger, pool and dialer, listeners and
#      relays, routing lookups, the application and its control interface) under TSan;
#   3. every fuzz target for a short time (FUZZ_SECONDS, default 30), so that a crash, a leak
#      or undefined behaviour on hostile input fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/deps.sh test

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan --target stats_test logx_test outbound_test inbound_test router_test app_test
# Only the binaries built above; the rule-list differential test is single-threaded and slow
# under TSan, and the peers' tests are covered by the asan run.
ctest --preset tsan -j "$jobs" -E "NOT_BUILT|RealListTest|SquidTest|CurlTest"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
