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
version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$(/usr/bin/korrin-exporter --version)" = "korrin-exporter version $version" ] || fail "--version"
grep -qx 'ARGS=""' /etc/default/korrin-exporter || fail "/etc/default/korrin-exporter"
id -nG $pkg | tr ' ' '\n' | grep -qx adm || fail "user $pkg is not in adm"
[ "$(getent passwd $pkg | cut -d: -f7)" = /usr/sbin/nologin ] || fail "user $pkg can log in"
[ -L /etc/systemd/system/multi-user.target.wants/$pkg.service ] || fail "unit not enabled"
man -w $pkg >/dev/null || fail "no manual page"

step "systemd-analyze verify"
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
# What the checks need from the unit: hardening that leaves host paths and tools reachable.
for line in 'EnvironmentFile=-/etc/default/korrin-exporter' 'Restart=on-failure' \
  'ExecStart=@/usr/bin/korrin-exporter korrin-exporter --config /etc/korrin-exporter/config.yaml $ARGS' \
  'ProtectSystem=full' 'ProtectHome=read-only' 'NoNewPrivileges=yes' \
  'ProtectKernelTunables=yes' 'ProtectKernelModules=yes' 'ProtectControlGroups=yes' \
  'RestrictSUIDSGID=yes' 'LockPersonality=yes' 'KillMode=control-group' \
  'Type=notify' 'WatchdogSec=30s'; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
grep -Eq '^(PrivateTmp|PrivateDevices)=' "$unit" && fail "unit hides /tmp or /dev from the checks"

step "run as the unit's ExecStart, logging to Debian's rsyslog"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
if [ -z "$exec_start" ] || [ -z "$user" ] || [ -z "$group" ] || [ -z "$env_file" ]; then
  fail "unit lacks ExecStart, User, Group or EnvironmentFile"
fi
# Debian's rsyslog configuration as installed, with the package's rule among its includes, but
# without the kernel log input (reading /proc/kmsg would take kernel messages from the machine's
# own logger) and with a private socket and work directory. A recorder in front of every rule
# (/var/log/seen) notes the program name and facility rsyslog reads from each entry.
mkdir -m 755 "$work/run" "$work/log" "$work/spool"
sed -e '/^module(load="imklog")/d' \
  -e "s|^module(load=\"imuxsock\")|module(load=\"imuxsock\" SysSock.Name=\"$work/run/syslog\")|" \
  -e "s|^\$WorkDirectory .*|\$WorkDirectory $work/spool|" \
  -e '/^\$IncludeConfig /i template(name="seen" type="string" string="%programname%|%syslogfacility-text%|%msg%\\n")' \
  -e '/^\$IncludeConfig /i *.* action(type="omfile" file="/var/log/seen" template="seen")' \
  /etc/rsyslog.conf >"$work/rsyslog.conf"
if ! grep -q "SysSock.Name=\"$work/run/syslog\"" "$work/rsyslog.conf" ||
  ! grep -q /var/log/seen "$work/rsyslog.conf" || grep -q imklog "$work/rsyslog.conf"; then
  fail "/etc/rsyslog.conf is not Debian's: cannot adapt it"
fi
# Private network, mount and PID namespaces: the exporter gets its own port 2112, rsyslog its own
# /var/log, and this namespace's /run (where the exporter looks for a syslog socket when
# /dev/log is missing) and /dev/log both lead to rsyslog's private socket. When the script (the
# namespace's first process) ends, the kernel ends everything started inside it. Every wait is
# bounded.
cat >"$work/serve.sh" <<'SERVE'
set -u
ip link set lo up
mount --bind "$work/log" /var/log
rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" >"$work/rsyslogd.out" 2>&1 &
rs=$!
for i in $(seq 50); do [ -S "$work/run/syslog" ] && break; sleep 0.1; done
if [ -e /dev/log ]; then mount --bind "$work/run/syslog" /dev/log; fi
mount --bind "$work/run" /run
set -a
. "$env_file"
set +a
eval "set -- $exec_start"
# "@path name args": systemd starts path with argv[0] set to name.
prog=$1
shift
name=$prog
case $prog in @*)
  prog=${prog#@}
  name=$1
  shift
  ;;
esac
# Replaces the calling (sub)shell, so $! of a background call is the exporter's process.
as_unit() {
  exec setpriv --reuid="$user" --regid="$group" --init-groups \
    bash -c 'exec -a "$0" "$@"' "$name" "$prog" "$@"
}
as_unit "$@" >"$work/exporter.log" 2>&1 &
pid=$!
for i in $(seq 150); do
  if curl -sf http://127.0.0.1:2112/metrics -o "$work/scrape.txt" &&
    grep -q '^korrin_exporter_process_up{.*metric_name="init-running"' "$work/scrape.txt" &&
    grep -q "\[$pid\]: level=info msg=InitializeLog" /var/log/korrin-exporter.log 2>/dev/null; then
    break
  fi
  sleep 0.1
done
ps -o uid= -p $pid >"$work/uid"
grep '^Groups:' /proc/$pid/status >"$work/groups"
kill -TERM $pid
for i in $(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -KILL $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
# Every test of the installed file once, as the unit's user, logging the same way.
(as_unit --once "$@") >"$work/once.txt" 2>"$work/once.err"
echo $? >"$work/once.rc"
# Entries are read in the order they were sent: once this one is filed, so are the run's.
logger -u "$work/run/syslog" -t korrin-package-test 'last entry'
for i in $(seq 50); do grep -q '^korrin-package-test|' /var/log/seen && break; sleep 0.1; done
kill -TERM $rs
wait $rs
# What the weekly rotation does to the file.
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/korrin-exporter >"$work/logrotate.out" 2>&1
echo $? >"$work/logrotate.rc"
SERVE
export work env_file exec_start user group
timeout 90 unshare -n -m -p -f --mount-proc --kill-child /bin/bash "$work/serve.sh" ||
  fail "serving run"
grep -q '^korrin_exporter_process_up{component="system",metric_name="init-running",metric_type="process_check",process_name=.*,subsystem="example"} 1$' \
  "$work/scrape.txt" 2>/dev/null || { cat "$work/exporter.log" >&2; fail "init-running is not 1 in the scrape"; }
[ "$(tr -d ' ' <"$work/uid")" = "$(id -u "$user")" ] || fail "exporter did not run as $user"
grep -qw "$(getent group adm | cut -d: -f3)" "$work/groups" || fail "exporter not in group adm"
echo "package-test: scraped $(grep -c '^korrin_exporter_' "$work/scrape.txt") series"

step "rsyslog files the entries in /var/log/korrin-exporter.log only"
# Rotated once at the end of the run (below).
log=$work/log/korrin-exporter.log.1
[ "$(grep -c 'level=info msg=InitializeLog' "$log")" = 2 ] ||
  { cat "$work/rsyslogd.out" >&2; head -n 3 "$work/log/seen" >&2; fail "not both runs' entries in $log"; }
# The program name is the unit's argv[0]; the file keeps the tag (name[pid]).
grep -q '^[^ ]* [^ ]* korrin-exporter\[[0-9]*\]: level=info msg=InitializeLog' "$log" ||
  fail "entries in $log are not tagged korrin-exporter[pid]"
grep 'msg=InitializeLog' "$work/log/seen" | grep -v '^korrin-exporter|kern| level=info' >&2 &&
  fail "rsyslog read another program name or facility (above)"
for f in kern.log syslog user.log; do
  grep -s 'msg=InitializeLog' "$work/log/$f" && fail "exporter entries in $f (above)"
done
[ "$(stat -c '%a %U %G' "$log")" = "640 root adm" ] || fail "$log is not 0640 root:adm"
# logrotate rotated it (delaycompress keeps the first rotation plain) and its postrotate ran.
[ "$(cat "$work/logrotate.rc")" = 0 ] || { cat "$work/logrotate.out" >&2; fail "logrotate failed"; }
[ ! -e "$work/log/korrin-exporter.log" ] || fail "logrotate left korrin-exporter.log"

step "every test of the installed configuration succeeds"
[ "$(cat "$work/once.rc")" = 0 ] || { cat "$work/once.err" >&2; fail "--once exited $(cat "$work/once.rc")"; }
# A check's own verdict must read as success; measures of the host (disk use, counts, ages) only
# have to be there. A family without a rule fails, so a test added to the file gets one.
awk -v tests="$(sed -n 's/^  - name: //p' /etc/korrin-exporter/config.yaml | tr '\n' ' ')" '
  BEGIN {
    n = split(tests, list, " ")
    for (i = 1; i <= n; i++) want[list[i]] = 1
    good["process_up"] = "== 1"; good["drive_mounted"] = "== 1"; good["file_dir_exist"] = "== 1"
    good["read_status"] = "== 1"; good["script_retcode"] = "== 0"
    split("process_count disk_capacity diskusage_above_60 diskusage_above_75 file_changed " \
          "changed_hours_ago file_count", m, " ")
    for (i in m) good[m[i]] = "any"
  }
  /^korrin_exporter_/ && /metric_name="/ && !/^korrin_exporter_test_/ {
    family = substr($0, 17, index($0, "{") - 17)
    name = $0; sub(/.*metric_name="/, "", name); sub(/".*/, "", name)
    value = $NF
    seen[name] = 1
    if (!(family in good)) { print "no rule for family " family ": " $0; bad = 1; next }
    if (good[family] == "== 1" && value != 1) { print "not 1: " $0; bad = 1 }
    if (good[family] == "== 0" && value != 0) { print "not 0: " $0; bad = 1 }
    # A status text that the shipped alert reads as a failure.
    if (family == "read_status" && tolower($0) ~ /content="([^"\\]|\\.)*(fail|error|down|fault|crit)/) {
      print "content reads as a failure: " $0; bad = 1
    }
  }
  END {
    for (t in want) if (!(t in seen)) { print "no series for test " t; bad = 1 }
    exit bad
  }' "$work/once.txt" || fail "a test of the installed configuration does not succeed (above)"
echo "package-test: $(grep -c '^  - name: ' /etc/korrin-exporter/config.yaml) tests, each succeeded"
# No warning or error entry: neither through syslog nor on standard error.
cat "$work/exporter.log" "$work/once.err" "$log" | grep -E 'level=(warning|error|fatal|panic)' &&
  fail "warning or error entries (above)"

step "dpkg --purge"
dpkg_locked dpkg --purge $pkg
dpkg-query -W -f='${Status}\n' $pkg 2>/dev/null | grep -q 'install ok installed' && fail "still installed"
rm -f /var/cache/man/cat1/$pkg.1.gz
traces >"$work/after"
diff -u "$work/before" "$work/after" || fail "left behind after purge (see above)"
step passed
