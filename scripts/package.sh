#!/usr/bin/env bash
# Builds the Debian package with Debian's own compiler and linker flags (hardening included)
# into build-pkg/ and prints the path of the .deb. Install it with apt-get install ./<path>.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh run

# Debian's flags: -O2 -g, fortify, stack protector, format security, full RELRO.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CXXFLAGS=$(flags CXXFLAGS)
CPPFLAGS=$(flags CPPFLAGS)
LDFLAGS=$(flags LDFLAGS)
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_TESTS=OFF -DKORRIN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  >/dev/null
cmake --build build-pkg -j "$(nproc)" --target package >build-pkg/package.log 2>&1 ||
  { cat build-pkg/package.log >&2; exit 1; }
ls -1t "$PWD"/build-pkg/korrin-exporter_*.deb | head -n 1
