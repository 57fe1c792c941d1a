#!/usr/bin/env bash
# Installs what is missing, builds the exporter and runs it on the bundled example
# configuration; scrape it with: curl -s localhost:2112/metrics
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_TESTS=OFF -DKORRIN_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target korrin-exporter
exec ./build-run/korrin-exporter --config examples/config.yaml "$@"
