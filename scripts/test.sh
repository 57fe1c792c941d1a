#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the Debian package
# (installed, run and purged on this machine), then the unit tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the format and static checks, the
# threaded parts under ThreadSanitizer, then short fuzzing runs and a short soak.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step's time, so that the slow ones show in the output.
step_start=$SECONDS
step() {
  echo "test: $1: $((SECONDS - step_start)) s"
  step_start=$SECONDS
}
bash scripts/bootstrap.sh
step "installing"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_TESTS=ON -DKORRIN_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
step "build"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
(cd build && ctest --output-on-failure -j "$jobs") | tee -a "$summary"
step "tests"
bash scripts/lint.sh
step "lint"
# The Debian package from that build: lintian, install, a run as its unit starts it, purge.
bash scripts/package-test.sh build
step "package"

cmake -S . -B build-asan -DKORRIN_SANITIZE=ON -DKORRIN_TESTS=ON -DKORRIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
step "AddressSanitizer build"
# (The end-to-end executables are not built here; ctest lists each as "<target>_NOT_BUILT".)
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE e2e \
  -E '^e2e.*_NOT_BUILT$') |
  tee -a "$summary"
step "AddressSanitizer tests"

# The scheduler, logger, registry and HTTP endpoint are shared by threads: their tests under
# ThreadSanitizer.
cmake -S . -B build-tsan -DKORRIN_TSAN=ON -DKORRIN_TESTS=ON -DKORRIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-tsan -j "$jobs" --target exporter_tests helpers_tests platform_log_tests platform_prom_tests
step "ThreadSanitizer build"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -R '^(Scheduler|WorkerPool|RunGuarded|SelfMetricsTest|PerTestFamilies|Logger|Registry|SyslogClient|MetricsServer)')
step "ThreadSanitizer tests"

bash scripts/fuzz.sh
step "fuzzing"

# A short soak: 200 tests scraped by wrk for 30 s; scrapes, descriptors and zombies must hold.
bash scripts/soak.sh 30
step "soak"

# Both test passes, counted together.
awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$summary"
