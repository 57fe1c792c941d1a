#!/usr/bin/env bash
# Regenerates the tables taken from Go's standard library (installs golang-go when missing):
# the printable code point ranges log quoting uses, and the fixture its differential test reads.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v go >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q golang-go
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GOCACHE="$tmp/cache" GO111MODULE=off
go run scripts/gotables/main.go table > src/platform/text/printable_ranges.inc
go run scripts/gotables/main.go fixture > tests/platform/text/testdata/go_quote_ranges.txt
