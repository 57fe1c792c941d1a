#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each briefly from its seeds; a crash, a sanitizer report,
# a leak or a hang makes the script fail. FUZZ_SECONDS sets the time per target.
# scripts/fuzz-long.sh does the long runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh

seconds=${FUZZ_SECONDS:-10}
fuzz_build
for target in "${fuzz_targets[@]}"; do
  corpus=$(fuzz_seed "$target")
  echo "== $target: ${seconds}s"
  "build-fuzz/$target" -max_total_time="$seconds" -max_len="$(fuzz_max_len "$target")" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$fuzz_out/$target-" "$corpus" \
    2>"$fuzz_out/$target.log" || { tail -50 "$fuzz_out/$target.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "$fuzz_out/$target.log" || true
done
