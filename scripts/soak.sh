#!/usr/bin/env bash
# Soak: the exporter with 200 tests of mixed types on stand-in tools, scraped by wrk for
# SECONDS (first argument, default 600), beside a CPU hog on every processor: a busy machine is
# the case tested, not the case that fails. Every scrape must succeed and read as text format (a
# Lua check on every body, promtool on a sample every 5 s); the pool must stay within its bounds
# (threads, commands running); resident memory, open descriptors and zombie children are taken
# after warm-up and at the end, each at a quiet moment with no command under way, and must stay
# flat. Runs inside a private network and mount namespace (root), so it has its own port 2112
# and no syslog.
# Usage: scripts/soak.sh [SECONDS] (the test command runs 30); KORRIN_BINARY picks the binary;
# KORRIN_SOAK_HOG=0 leaves the hog out.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
binary=$(realpath "${KORRIN_BINARY:-build/korrin-exporter}")

if [ -z "${KORRIN_SOAK_INSIDE:-}" ]; then
  if ! unshare -m -n true 2>/dev/null; then
    echo "soak: skipped (needs root for a private network namespace)"
    exit 0
  fi
  exec unshare -m -n env KORRIN_SOAK_INSIDE=1 KORRIN_BINARY="$binary" bash "$0" "$seconds"
fi

for tool in wrk curl promtool; do
  command -v "$tool" >/dev/null || { echo "soak: $tool missing (scripts/bootstrap.sh)"; exit 1; }
done
ip link set lo up
# No syslog here: entries go to standard error, kept in the work directory.
for sock in /dev/log /var/run/syslog /var/run/log; do
  if [ -S "$sock" ]; then mount --bind /dev/null "$sock"; fi
done

dir=$(mktemp -d /tmp/korrin-soak-XXXXXX)
pid=
helpers=()
cleanup() {
  for p in "${helpers[@]}" $pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Stand-ins for the host tools that are not on this machine.
mkdir "$dir/bin"
printf '#!/bin/sh\necho "{'"'"'local'"'"': '"'"'True'"'"'}"\n' >"$dir/bin/salt-call"
printf '#!/bin/sh\necho PONG\n' >"$dir/bin/redis-cli"
printf '#!/bin/sh\necho $(( $(date +%%s) %% 100 ))\n' >"$dir/count.sh"
chmod +x "$dir/bin/"* "$dir/count.sh"
echo MASTER >"$dir/keepalived.status"
echo up >"$dir/status"
: >"$dir/log"

templates=(
  'process_check|{processName: "^(sh|bash|sleep)$", component: soak}'
  'process_count|{process: sleep, component: soak}'
  'disk_partition_check|{diskName: /, component: soak}'
  'drive_mount_check|{diskName: /, component: soak}'
  "exec_external_script|{scriptDir: $dir, scriptName: count.sh, component: soak}"
  "file_dir_exist|{name: $dir/log, component: soak}"
  "file_last_modified|{filepath: $dir/log, duration: 1h, component: soak}"
  "file_count|{directory: $dir, filetype: all, modifiedBefore: \"0\", component: soak}"
  "read_statusfile|{filepath: $dir/status, component: soak}"
  "keepalived_status|{filepath: $dir/keepalived.status, component: soak}"
  "grep_text|{logName: $dir/log, grepText: ERROR, duration: 5m, timeFormat: RFC3339, component: soak}"
  'containerenabled_check|{pillarattrname: "recorder_attributes:enable_container", component: soak}'
  'redis_query|{query: ping, redisurl: 127.0.0.1, component: soak}'
)
{
  echo "subsystem: soak"
  echo "metrics:"
  for i in $(seq 0 199); do
    t=${templates[$((i % ${#templates[@]}))]}
    printf '  - name: soak-%03d\n    type: %s\n    freq: %d\n    params: %s\n' \
      "$i" "${t%%|*}" $((1 + i % 5)) "${t#*|}"
  done
} >"$dir/config.yaml"

# Every body must end in a line feed and hold only comments and well-formed samples.
cat >"$dir/check.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) malformed = 0 end
function response(status, headers, body)
  local ok = status == 200 and body:sub(-1) == "\n" and body:find("korrin_exporter_", 1, true)
  if ok then
    for line in body:gmatch("([^\n]*)\n") do
      if line:sub(1, 1) ~= "#" and
          not line:match('^[%a_:][%w_:]*{[^}]*} [^ ]+$') and
          not line:match('^[%a_:][%w_:]* [^ ]+$') then
        ok = false
        break
      end
    end
  end
  if not ok then malformed = malformed + 1 end
end
function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + t:get("malformed") end
  local e = summary.errors
  io.write(string.format("requests=%d malformed=%d errors=%d\n", summary.requests, bad,
    e.connect + e.read + e.write + e.status + e.timeout))
end
EOF

(
  while :; do
    echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) ERROR soak line" >>"$dir/log"
    sleep 1
  done
) &
helpers+=($!)

cpus=$(nproc)
if [ "${KORRIN_SOAK_HOG:-1}" != 0 ]; then
  for _ in $(seq "$cpus"); do
    sh -c 'while :; do :; done' &
    helpers+=($!)
  done
fi

PATH="$dir/bin:$PATH" "$binary" --config "$dir/config.yaml" 2>"$dir/stderr" &
pid=$!
for _ in $(seq 100); do
  curl -sf http://127.0.0.1:2112/metrics -o /dev/null && break
  sleep 0.1
done

# Resident kB, open descriptors, zombie children and live children, at a quiet moment: of up to
# 100 looks a tenth of a second apart, the first with no command under way (a command holds a
# pipe, and a finished one may wait a moment to be reaped), else the quietest.
figures() {
  local best=-1 figures= rss fds zombies live
  for _ in $(seq 100); do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    fds=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
    zombies=$(ps -o stat= --ppid "$pid" | grep -c '^Z' || true)
    live=$(ps -o stat= --ppid "$pid" | grep -vc '^Z' || true)
    if ((best < 0 || live + zombies < best)); then
      best=$((live + zombies))
      figures="$rss $fds $zombies $live"
    fi
    ((best == 0)) && break
    sleep 0.1
  done
  echo "$figures"
}

# The pool's own gauges in a body, and the process's threads, at their highest.
peak() {
  local file=$1 name=$2 value
  value=$(awk -v n="korrin_exporter_$name" '$1 == n {print $2}' "$dir/sample.txt" 2>/dev/null)
  [ -n "$value" ] || return 0
  if [ ! -s "$file" ] || ((value > $(cat "$file"))); then echo "$value" >"$file"; fi
}
sleep 6 # every test has run at least once
read -r rss0 fds0 zombies0 live0 < <(figures)

# A sample of bodies through promtool: status 3 only reports lint, 1 is a parse error.
(
  bad=0
  while :; do
    if curl -sf http://127.0.0.1:2112/metrics -o "$dir/sample.txt"; then
      promtool check metrics <"$dir/sample.txt" >/dev/null 2>&1 || [ $? -eq 3 ] || bad=$((bad + 1))
      peak "$dir/peak-workers" worker_threads
      peak "$dir/peak-commands" commands_running
      threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
      if [ ! -s "$dir/peak-threads" ] || ((threads > $(cat "$dir/peak-threads"))); then
        echo "$threads" >"$dir/peak-threads"
      fi
    else
      bad=$((bad + 1))
    fi
    echo "$bad" >"$dir/promtool-bad"
    sleep 2
  done
) &
sampler=$!
helpers+=("$sampler")

wrk_out=$(wrk -t2 -c8 -d"${seconds}s" --timeout 10s -s "$dir/check.lua" http://127.0.0.1:2112/metrics)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
read -r rss1 fds1 zombies1 live1 < <(figures)
summary=$(grep -E '^requests=' <<<"$wrk_out")
promtool_bad=$(cat "$dir/promtool-bad" 2>/dev/null || echo 0)
alive=yes
kill -0 "$pid" 2>/dev/null || alive=no

echo "soak: ${seconds}s, 200 tests, $summary promtool_failures=$promtool_bad exporter_alive=$alive"
echo "soak: RSS ${rss0} kB -> ${rss1} kB, open fds $fds0 -> $fds1, zombie children $zombies0 -> $zombies1, commands under way $live0 -> $live1, load $(cut -d' ' -f1-3 /proc/loadavg)"
peak_threads=$(cat "$dir/peak-threads" 2>/dev/null || echo 0)
peak_workers=$(cat "$dir/peak-workers" 2>/dev/null || echo 0)
peak_commands=$(cat "$dir/peak-commands" 2>/dev/null || echo 0)
echo "soak: at most $peak_threads threads, $peak_workers workers, $peak_commands commands running ($cpus processors, hog ${KORRIN_SOAK_HOG:-1})"
grep -E 'Requests/sec|Latency' <<<"$wrk_out" | sed 's/^ */soak: /'

read -r requests malformed errors < <(sed -E 's/[a-z]+=//g' <<<"$summary")
fail=0
((requests > 0)) || { echo "soak: no scrape done"; fail=1; }
((malformed == 0 && errors == 0 && promtool_bad == 0)) || { echo "soak: bad scrapes"; fail=1; }
[ "$alive" = yes ] || { echo "soak: the exporter died"; fail=1; }
# Each command under way holds one pipe.
((fds1 - live1 <= fds0 - live0 + 2)) || { echo "soak: open descriptors grew"; fail=1; }
((zombies1 == 0)) || { echo "soak: zombie children left"; fail=1; }
((rss1 <= rss0 * 3 / 2)) || { echo "soak: resident memory grew by more than half"; fail=1; }
# No stand-in tool blocks, so the pool keeps its base workers: one per processor (at least two)
# beside the timer, the watcher, two HTTP loops and the main thread. Commands are bounded at
# twice the processors.
((peak_threads <= 2 * cpus + 4)) || { echo "soak: the pool grew under load"; fail=1; }
((peak_commands <= 2 * cpus)) || { echo "soak: more commands ran than the bound"; fail=1; }
exit "$fail"
