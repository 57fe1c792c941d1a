#!/usr/bin/env bash
# Formatting and static checks; both must stay clean. Needs a configured build/ directory
# (for compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'fuzz/*.cc')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(git ls-files 'src/*.cc')
# clang does not know g++'s -Wno-restrict.
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 \
  clang-tidy -p build --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
echo "lint: clean"
