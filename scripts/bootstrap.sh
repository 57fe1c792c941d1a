#!/usr/bin/env bash
# Installs everything needed to build, run and test korrin-exporter on Debian 12.
# Run as root on a fresh machine; safe to run again. `bootstrap.sh run` installs only what
# building and running the exporter needs.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  # libraries
  libevent-dev nettle-dev libcrypt-dev libdeflate-dev zlib1g-dev libyaml-cpp-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libpcre2-dev
  # tools the example checks run
  procps
  # the Debian package (scripts/package.sh): build flags and dependencies from shared libraries
  dpkg-dev file
)
if [ "${1:-all}" != run ]; then
  packages+=(
    # tests, lint, benchmarks and fuzzing
    clang clang-format clang-tidy googletest libgtest-dev libgmock-dev libbenchmark-dev
    libclang-rt-14-dev
    # real peers used by the end-to-end tests
    prometheus redis-server redis-tools postgresql postgresql-client sipsak kamailio rsyslog
    python3 util-linux iproute2 curl
    # the configuration schema is checked with a real validator
    python3-jsonschema python3-yaml
    # checking, installing and running the Debian package: lintian, its postinst, the unit's
    # verification (systemd-analyze), its manual page, its rotation of the rsyslog file
    lintian adduser systemd man-db logrotate
    # the status page is checked in a real browser
    chromium
    # load for the soak run
    wrk
    # bench/bench.sh: the client_golang exporter it compares with, built offline
    golang-go golang-github-prometheus-client-golang-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Services installed here are started by the tests themselves, never at install time.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
