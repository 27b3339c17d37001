#!/usr/bin/env bash
# Installs what is missing, then runs every test:
#   1. the whole suite under ASan + UBSan (asan preset), load and fault tests included;
#   2. the tests that exercise concurrency (statistics, logger, pool and dialer, listeners and
#      relays, routing lookups, the application and its control interface) under TSan;
#   3. every fuzz target for a short time (FUZZ_SECONDS, default 30), so that a crash, a leak
#      or undefined behaviour on hostile input fails the run;
#   4. the Windows build under wine: its unit and integration tests and a smoke test of the .exe
#      (scripts/test-windows.sh; LARCHMOOR_SKIP_WINDOWS=1 leaves it out on a developer's machine).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/deps.sh test

# The Windows libraries come from Debian's source packages and their build mostly waits on
# downloads, so it runs beside the Linux stages; the Windows stage waits for it. In a process
# group of its own, so that a failed Linux stage ends it with all its children.
windows=${LARCHMOOR_SKIP_WINDOWS:-0}
if [[ $windows != 1 ]]; then
  mkdir -p build
  setsid scripts/windows-deps.sh "${LARCHMOOR_WIN_CACHE:-/var/cache/larchmoor-windows}" \
    >build/windows-deps.log 2>&1 &
  windows_deps=$!
  trap 'kill -- -"$windows_deps" 2>/dev/null || true' EXIT
fi

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan --target stats_test logx_test conn_test outbound_test inbound_test router_test app_test
# Only the binaries built above; the rule-list differential test is single-threaded and slow
# under TSan, and the peers' tests are covered by the asan run.
ctest --preset tsan -j "$jobs" -E "NOT_BUILT|RealListTest|SquidTest|CurlTest"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [[ $windows != 1 ]]; then
  if ! wait "$windows_deps"; then
    tail -n 60 build/windows-deps.log >&2
    echo "test: building the Windows libraries failed (build/windows-deps.log)" >&2
    exit 1
  fi
  trap - EXIT
  scripts/test-windows.sh
fi
