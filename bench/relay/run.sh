#!/usr/bin/env bash
# Builds the release preset into build/inbound-rel and runs the relay benchmarks; extra
# arguments go to the benchmark (for instance --benchmark_filter=Throughput).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release -B build/inbound-rel > /dev/null
cmake --build build/inbound-rel -j2 --target relay_bench
exec build/inbound-rel/bench/relay/relay_bench --benchmark_color=false "$@"
