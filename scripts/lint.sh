#!/usr/bin/env bash
# Formatting and static checks; both must stay clean. Needs a configured build/ directory
# (for compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
# Layers, lowest first: a file may include its own layer and the ones below it, never one above.
layer_rank() {
  case "$1" in
    platform/* | korrin_version.h) echo 0 ;; helpers/*) echo 1 ;; metrics/*) echo 2 ;; exporter/*) echo 3 ;;
    *) echo 4 ;;
  esac
}
upward=0
while IFS=: read -r file included; do
  from=$(layer_rank "${file#src/}")
  to=$(layer_rank "$included")
  if ((to > from)); then
    echo "lint: $file includes \"$included\", a layer above its own" >&2
    upward=1
  fi
done < <(git ls-files 'src/*.cc' 'src/*.h' | xargs grep -Ho '^#include "[^"]*"' |
         sed 's/#include "\(.*\)"/\1/')
((upward == 0)) || exit 1

mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'fuzz/*.cc')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(git ls-files 'src/*.cc')
# clang does not know g++'s -Wno-restrict.
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 \
  clang-tidy -p build --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
echo "lint: clean"
