#!/usr/bin/env bash
# Installs what is missing, then runs every test:
#   1. the whole suite under ASan + UBSan (asan preset), load and fault tests included;
#   2. scripts/run.sh without any test tool installed (scripts/test-run.sh): the README's first
#      command on a machine that has only the build packages;
#   3. the tests that exercise concurrency (name lookups, statistics, logger, pool and dialer,
#      listeners and relays, routing lookups, the application and its control interface) under TSan;
#   4. every fuzz target: its seed corpus replayed, then fuzzing for a short time (FUZZ_SECONDS,
#      default 5), so that a crash, a leak or undefined behaviour on hostile input fails the run;
#   5. the Windows build under wine: its unit and integration tests and a smoke test of the .exe
#      (scripts/test-windows.sh; LARCHMOOR_SKIP_WINDOWS=1 leaves it out on a developer's machine).
# Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
t_start=$(date +%s)
times=()
stage_done() { # $1: name, $2: start time
  times+=("$(printf '%-34s %5d s' "$1" $(($(date +%s) - $2)))")
}
report() {
  printf 'test: %s\n' "${times[@]}" >&2
  printf 'test: %-34s %5d s\n' "total" $(($(date +%s) - t_start)) >&2
}

t=$(date +%s)
scripts/deps.sh test
stage_done "install" "$t"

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

t=$(date +%s)
cmake --preset asan
cmake --build --preset asan
stage_done "asan build" "$t"
t=$(date +%s)
ctest --preset asan -j "$jobs"
stage_done "asan tests" "$t"

t=$(date +%s)
scripts/test-run.sh build/run-check
stage_done "run.sh without test tools" "$t"

t=$(date +%s)
cmake --preset tsan
cmake --build --preset tsan --target base_test stats_test logx_test conn_test outbound_test inbound_test router_test app_test
# Only the binaries built above; the rule-list differential test is single-threaded and slow
# under TSan, and the peers' tests are covered by the asan run, as is the namespace test of
# dual-stack dials (its program is not built here; the racing dial's threads are tested by
# outbound_test).
ctest --preset tsan -j "$jobs" -E "NOT_BUILT|RealListTest|SquidTest|CurlTest|dual_stack"
stage_done "tsan build and tests" "$t"

t=$(date +%s)
scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
stage_done "fuzz build and runs" "$t"

if [[ $windows != 1 ]]; then
  t=$(date +%s)
  if ! wait "$windows_deps"; then
    tail -n 60 build/windows-deps.log >&2
    echo "test: building the Windows libraries failed (build/windows-deps.log)" >&2
    exit 1
  fi
  trap - EXIT
  stage_done "waiting for the Windows libraries" "$t"
  t=$(date +%s)
  scripts/test-windows.sh
  stage_done "Windows build and tests" "$t"
fi
report
