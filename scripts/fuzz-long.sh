#!/usr/bin/env bash
# Long fuzzing runs: each target until FUZZ_RUNS executions (default a million), two at a time
# under nice, with libFuzzer's default memory limit (2 GB) and leak detection on. Prints, per
# target, the executions, the time taken, the corpus size and any finding; logs stay in
# fuzz-out/<target>-long.log and findings in fuzz-out/<target>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh

runs=${FUZZ_RUNS:-1000000}
targets=("$@")
((${#targets[@]})) || targets=("${fuzz_targets[@]}")
fuzz_build

long_run() {
  local target=$1 corpus start end
  corpus=$(fuzz_seed "$target")
  start=$(date +%s)
  if nice -n 10 "build-fuzz/$target" -runs="$runs" -max_len="$(fuzz_max_len "$target")" \
    -print_final_stats=1 -artifact_prefix="$fuzz_out/$target-" "$corpus" \
    2>"$fuzz_out/$target-long.log"; then
    result=clean
  else
    result="FINDING (see $fuzz_out/$target-long.log)"
  fi
  end=$(date +%s)
  printf '%s: %s executions in %ss, corpus %s files / %s bytes, %s\n' "$target" \
    "$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_out/$target-long.log")" \
    "$((end - start))" "$(find "$corpus" -type f | wc -l)" \
    "$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')" "$result"
}

# Two at a time: the machine is shared.
pids=()
for target in "${targets[@]}"; do
  long_run "$target" &
  pids+=($!)
  if ((${#pids[@]} == 2)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
wait
