#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a set time each, starting from its seed corpus
# in fuzz/corpus/<target>/. Usage: fuzz.sh BUILD_DIR SECONDS
# A crash, a hang (one input over 1 s), a leak or memory over the limit stops the target with a
# non-zero status; the input is kept in BUILD_DIR/findings/<target>/ and the run fails.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-60}
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="$root/fuzz/corpus/$name"
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings" "$seeds"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" \
      >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; last lines of $build/$name.log:"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$build/$name.log" | tail -n 2
  fi
done
exit $status
