#!/usr/bin/env bash
# Writes the parts of the documentation that come from the code, from the binary's check
# reference (korrin-exporter --describe): the README's check types section, the man page's
# CHECK TYPES section (each between its BEGIN and END marker lines) and the configuration's JSON
# Schema, packaging/config.schema.json. With --check it writes nothing and fails, showing the
# difference, when a checked-in text is not what it would write (ctest runs it so).
# Usage: scripts/gen-reference.sh [--check] [BINARY]   (BINARY defaults to build/korrin-exporter)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
bin="${1:-$root/build/korrin-exporter}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

describe() { NAMESPACE= "$bin" --describe --namespace korrin_exporter --describe.format="$1"; }
describe markdown >"$tmp/markdown"
describe man >"$tmp/man"
describe schema >"$tmp/schema"

# Replaces the lines strictly between the marker lines $2 and $3 of file $1 with file $4.
splice() {
  local file="$1" begin="$2" end="$3" content="$4"
  grep -qxF -- "$begin" "$file" && grep -qxF -- "$end" "$file" ||
    { echo "$file: marker lines missing: $begin / $end" >&2; exit 1; }
  # Through the environment: awk -v would read the backslash of the roff comment as an escape.
  BEGIN_LINE="$begin" END_LINE="$end" SRC="$content" awk '
    $0 == ENVIRON["BEGIN_LINE"] { print; while ((getline line < ENVIRON["SRC"]) > 0) print line; skip = 1; next }
    $0 == ENVIRON["END_LINE"] { skip = 0 }
    !skip { print }' "$file"
}

readme_begin='<!-- BEGIN check reference: made by scripts/gen-reference.sh from korrin-exporter --describe -->'
readme_end='<!-- END check reference -->'
man_begin='.\" BEGIN check reference: made by scripts/gen-reference.sh from korrin-exporter --describe'
man_end='.\" END check reference'

mkdir -p "$tmp/out/packaging"
splice "$root/README.md" "$readme_begin" "$readme_end" "$tmp/markdown" >"$tmp/out/README.md"
splice "$root/packaging/korrin-exporter.1" "$man_begin" "$man_end" "$tmp/man" \
  >"$tmp/out/packaging/korrin-exporter.1"
cp "$tmp/schema" "$tmp/out/packaging/config.schema.json"

status=0
for f in README.md packaging/korrin-exporter.1 packaging/config.schema.json; do
  if ((check)); then
    if ! diff -u "$root/$f" "$tmp/out/$f"; then
      echo "$f differs from what scripts/gen-reference.sh makes: run it and commit the result" >&2
      status=1
    fi
  elif ! cmp -s "$root/$f" "$tmp/out/$f" 2>/dev/null; then
    cp "$tmp/out/$f" "$root/$f"
    echo "wrote $f"
  fi
done
exit "$status"
