#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target: each first replays its whole seed
# corpus (fuzz/corpus/<target>), then fuzzes for SECONDS (default 60), with the target's
# dictionary (fuzz/<target>.dict) where it has one. The corpus grown on the way
# is thrown away; a crashing input is kept in build/fuzz/findings/ and the script fails.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

findings="build/fuzz/findings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"
status=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="${target##*/fuzz_}"
  mkdir -p "$work/$name"
  # A target's dictionary (fuzz/<target>.dict): the words its parser cares about.
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  echo "fuzz $name: ${seconds}s" >&2
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
      "${dict[@]}" -print_final_stats=1 -artifact_prefix="$findings/$name-" \
      "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    tail -60 "$work/$name.log" >&2
    echo "fuzz $name: FAILED (input kept in $findings)" >&2
    status=1
  else
    grep -E "INITED|stat::number_of_executed_units" "$work/$name.log" >&2 || true
  fi
done
exit "$status"
