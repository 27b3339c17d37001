#!/usr/bin/env bash
# Builds the release preset twice, as the product is built (build/inbound-rel: the DIRECT relay
# splices on Linux) and with splicing off (build/inbound-rel-copy: the copy path, which Windows
# runs), and runs the relay benchmarks of both; extra arguments go to each run (for instance
# --benchmark_filter=Throughput).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release -B build/inbound-rel > /dev/null
cmake --build build/inbound-rel -j2 --target relay_bench
cmake --preset release -B build/inbound-rel-copy -DLARCHMOOR_SPLICE=OFF > /dev/null
cmake --build build/inbound-rel-copy -j2 --target relay_bench
status=0
for dir in build/inbound-rel build/inbound-rel-copy; do
  "$dir/bench/relay/relay_bench" --benchmark_color=false "$@" || status=1
done
exit "$status"
