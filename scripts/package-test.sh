#!/usr/bin/env bash
# The Debian package end to end, on this machine (as root; meant for a disposable CI machine):
# build it, lintian, install it with dpkg, verify the systemd unit, run the exporter exactly as
# the unit's ExecStart says (its user, its environment file, the installed configuration),
# scrape it, then purge and check that nothing is left behind. The package is purged on every
# exit, also when a step fails, and a run cut short before is cleaned up first.
#   scripts/package-test.sh [build-dir]   package from an existing build directory (fast), or
#                                         without one through scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
pkg=korrin-exporter
unit=/lib/systemd/system/$pkg.service

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (dpkg -i)" >&2
  exit 1
fi

if [ $# -ge 1 ]; then
  cmake --build "$1" --target package >/dev/null
  deb=$(ls -1t "$1"/${pkg}_*.deb | head -n 1)
else
  deb=$(bash scripts/package.sh | tail -n 1)
fi
echo "package-test: $deb"

work=$(mktemp -d)
# dpkg takes no lock time-out: wait (bounded) while another apt or dpkg holds the lock.
dpkg_locked() {
  local out
  for _ in $(seq 120); do
    if out=$("$@" 2>&1); then return 0; fi
    if ! grep -q 'lock' <<<"$out"; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 1
  done
  printf '%s\n' "$out" >&2
  return 1
}
purge() {
  if dpkg-query -W -f='${Status}' $pkg 2>/dev/null | grep -qv 'not-installed'; then
    dpkg_locked dpkg --purge $pkg
  fi
}
cleanup() {
  purge || echo "package-test: purge failed, $pkg may still be installed" >&2
  # man formats the page into its cache when systemd-analyze checks Documentation=.
  rm -f /var/cache/man/cat1/$pkg.1.gz
  rm -rf "$work"
}
trap cleanup EXIT
purge

start=$SECONDS
step() { echo "package-test: [$((SECONDS - start)) s] $*"; }
fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}

# Everything of this package that could stay behind, and the groups it joins.
traces() {
  find /etc /lib /usr /var/lib/systemd /var/lib/dpkg/info /var/log /var/cache /opt /srv \
    -name "*$pkg*" 2>/dev/null | sort
  getent passwd $pkg || true
  getent group $pkg adm || true
}

step lintian
# Warnings fail too; the informational tags kept are shown and listed in the README.
lintian_rc=0
lintian --no-cfg --display-info --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || lintian_rc=$?
grep -v 'root privileges' "$work/lintian" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors or warnings"

traces >"$work/before"
grep -q "^$pkg:" "$work/before" && fail "user $pkg exists before installing"

step "dpkg -i"
dpkg_locked dpkg -i "$deb"
dpkg-query -W -f='${Status}\n' $pkg | grep -q 'install ok installed' || fail "not installed"
dpkg-query -W -f='${Conffiles}\n' $pkg >"$work/conffiles"
grep -q '^ /etc/korrin-exporter/config.yaml ' "$work/conffiles" || fail "config.yaml not a conffile"
grep -q '^ /etc/default/korrin-exporter ' "$work/conffiles" || fail "default file not a conffile"
[ "$(/usr/bin/korrin-exporter --version)" = "korrin-exporter version 1.0.9" ] || fail "--version"
grep -qx 'ARGS=""' /etc/default/korrin-exporter || fail "/etc/default/korrin-exporter"
id -nG $pkg | tr ' ' '\n' | grep -qx adm || fail "user $pkg is not in adm"
[ "$(getent passwd $pkg | cut -d: -f7)" = /usr/sbin/nologin ] || fail "user $pkg can log in"
[ -L /etc/systemd/system/multi-user.target.wants/$pkg.service ] || fail "unit not enabled"
man -w $pkg >/dev/null || fail "no manual page"

step "systemd-analyze verify"
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
# What the checks need from the unit: hardening that leaves host paths and tools reachable.
for line in 'EnvironmentFile=-/etc/default/korrin-exporter' 'Restart=on-failure' \
  'ExecStart=/usr/bin/korrin-exporter --config /etc/korrin-exporter/config.yaml $ARGS' \
  'ProtectSystem=full' 'ProtectHome=read-only' 'NoNewPrivileges=yes' \
  'ProtectKernelTunables=yes' 'ProtectKernelModules=yes' 'ProtectControlGroups=yes' \
  'RestrictSUIDSGID=yes' 'LockPersonality=yes' 'KillMode=control-group'; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
grep -Eq '^(PrivateTmp|PrivateDevices)=' "$unit" && fail "unit hides /tmp or /dev from the checks"

step "run as the unit's ExecStart"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
if [ -z "$exec_start" ] || [ -z "$user" ] || [ -z "$group" ] || [ -z "$env_file" ]; then
  fail "unit lacks ExecStart, User, Group or EnvironmentFile"
fi
# Private network and PID namespaces: the exporter gets its own port 2112, and when the script
# (the namespace's first process) ends, the kernel ends everything started inside it. Every
# wait is bounded.
cat >"$work/serve.sh" <<SERVE
set -u
ip link set lo up
set -a
. '$env_file'
set +a
eval "exec setpriv --reuid=$user --regid=$group --init-groups $exec_start" >'$work/exporter.log' 2>&1 &
pid=\$!
for i in \$(seq 150); do
  if curl -sf http://127.0.0.1:2112/metrics -o '$work/scrape.txt' &&
    grep -q '^korrin_exporter_process_up{.*metric_name="init-running"' '$work/scrape.txt' &&
    grep -q '^korrin_exporter_process_up{.*metric_name="no-such-process"' '$work/scrape.txt'; then
    break
  fi
  sleep 0.1
done
ps -o uid= -p \$pid >'$work/uid'
grep '^Groups:' /proc/\$pid/status >'$work/groups'
kill -TERM \$pid
for i in \$(seq 50); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -KILL \$pid 2>/dev/null || true
wait \$pid 2>/dev/null || true
SERVE
timeout 60 unshare -n -m -p -f --mount-proc --kill-child /bin/sh "$work/serve.sh" || fail "serving run"
grep -q '^korrin_exporter_process_up{component="system",metric_name="init-running",metric_type="process_check",process_name=.*,subsystem="example"} [01]$' \
  "$work/scrape.txt" 2>/dev/null || { cat "$work/exporter.log" >&2; fail "no process_up series in the scrape"; }
grep -q '^korrin_exporter_process_up{.*metric_name="no-such-process".*} 0$' "$work/scrape.txt" ||
  fail "no-such-process is not 0"
[ "$(tr -d ' ' <"$work/uid")" = "$(id -u "$user")" ] || fail "exporter did not run as $user"
grep -qw "$(getent group adm | cut -d: -f3)" "$work/groups" || fail "exporter not in group adm"
echo "package-test: scraped $(grep -c '^korrin_exporter_' "$work/scrape.txt") series"

step "dpkg --purge"
dpkg_locked dpkg --purge $pkg
dpkg-query -W -f='${Status}\n' $pkg 2>/dev/null | grep -q 'install ok installed' && fail "still installed"
rm -f /var/cache/man/cat1/$pkg.1.gz
traces >"$work/after"
diff -u "$work/before" "$work/after" || fail "left behind after purge (see above)"
step passed
