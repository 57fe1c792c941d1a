#!/usr/bin/env bash
# Builds the libFuzzer target for the time-layout and span readers with clang and runs it
# briefly; a crash (or a sanitizer report) makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
out=fuzz-out
mkdir -p "$out/corpus"

sources=(
  fuzz/time_parsers_fuzz.cc
  src/metrics/timeformat.cc src/metrics/textutil.cc src/metrics/duration.cc
  src/helpers/log.cc src/helpers/syslog.cc src/helpers/format.cc
)
clang++ -std=c++20 -O1 -g -Isrc -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  "${sources[@]}" -o "$out/time_parsers_fuzz"

# Seeds: one valid text per layout, picked by the first byte in name order.
i=0
while IFS= read -r seed; do
  printf "\\x$(printf %02x "$i")%s" "$seed" > "$out/corpus/seed-$i"
  i=$((i + 1))
done <<'SEEDS'
Mon Jan  2 15:04:05 2006
01/02 03:04:05PM '06 -0700
3:04PM
02 Jan 06 15:04 MST
02 Jan 06 15:04 -0700
Mon, 02 Jan 2006 15:04:05 CET
Mon, 02 Jan 2006 15:04:05 -0700
2006-01-02T15:04:05+07:00
2006-01-02T15:04:05.999999999Z
Monday, 02-Jan-06 15:04:05 GMT+3
Mon Jan 02 15:04:05 -0700 2006
Jan  2 15:04:05
Jan  2 15:04:05.000000
Jan  2 15:04:05.000
Jan  2 15:04:05.000000000
Mon Jan  2 15:04:05 CEST 2006
1h30m5.5s
SEEDS

"$out/time_parsers_fuzz" -max_total_time="$seconds" -max_len=256 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus"
