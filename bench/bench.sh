#!/usr/bin/env bash
# Measures korrin-exporter against a client_golang exporter (bench/golang-exporter) on this
# machine and prints one table: private memory (resident beside it) and threads for 1 to 10,000
# tests, CPU per scrape plain at 5,000 tests and plain and gzipped at 10,000 series, scrape time
# while clients hold half-sent requests, scrapes a second on one core, and the pool beside a CPU
# hog (scripts/soak.sh), and samples and scrape CPU with the per-test families on and off. Every row is measured in this one run (about 7 minutes), each with its
# goal; naming parts measures only their rows.
#
# Usage (root: both servers run in a private network and mount namespace, so ports 2112 and 2113
# are their own and nothing reaches the host's syslog):
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRIN_TESTS=OFF
#   cmake --build build -j2 --target korrin-exporter
#   bench/bench.sh            # KORRIN_BINARY=path picks another binary
#   bench/bench.sh memory scrape5k   # only these parts (memory, scrape5k, scrape, changed, rate,
#                                    # per-test, pool), each with its rows
# Packages: scripts/bootstrap.sh (golang-go, golang-github-prometheus-client-golang-dev, wrk,
# curl, python3, util-linux, iproute2). The Go program is built offline from Debian's packages
# into build-bench/go/.
#
# Each file_dir_exist test publishes six series (its gauge and five per-test families), so the
# "N series" rows use N/6 tests and the Go program mirrors those six families per test.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${KORRIN_BINARY:-build/korrin-exporter}")

if [ -z "${KORRIN_BENCH_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    echo "bench: needs root (a private network namespace for ports 2112 and 2113)" >&2
    exit 1
  fi
  for tool in go wrk curl python3 taskset ip; do
    command -v "$tool" >/dev/null ||
      { echo "bench: $tool missing (scripts/bootstrap.sh)" >&2; exit 1; }
  done
  [ -x "$binary" ] || { echo "bench: no binary at $binary (build it first)" >&2; exit 1; }
  # Pages of a just-linked binary not yet written back count as the process's private dirty
  # memory (2.7 MB of code here) until the kernel writes them out.
  sync "$binary"
  # Offline, from Debian's packages: GOPATH mode over /usr/share/gocode.
  mkdir -p build-bench/go
  GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS='' GOPROXY=off \
    GOCACHE="$PWD/build-bench/go/cache" \
    go build -o build-bench/go/golang-exporter bench/golang-exporter/main.go
  exec unshare -m -n env KORRIN_BENCH_INSIDE=1 KORRIN_BINARY="$binary" bash "$0" "$@"
fi

# want PART: the part was asked for, or none was (every part runs).
parts=("$@")
want() { ((${#parts[@]} == 0)) || [[ " ${parts[*]} " == *" $1 "* ]]; }

ip link set lo up
for sock in /dev/log /var/run/syslog /var/run/log; do
  if [ -S "$sock" ]; then mount --bind /dev/null "$sock"; fi
done

golang=$PWD/build-bench/go/golang-exporter
korrin_url=http://127.0.0.1:2112/metrics
golang_url=http://127.0.0.1:2113/metrics
clk_tck=$(getconf CLK_TCK)
dir=$(mktemp -d /tmp/korrin-bench-XXXXXX)
pids=()
cleanup() {
  # A server that ended by itself is reported with its exit status and its last entries.
  local p status
  for p in "${pids[@]}"; do
    alive "$p" && continue
    status=0
    wait "$p" 2>/dev/null || status=$?
    ((status == 0 || status == 143)) && continue
    log "server $p ended with status $status; its last entries:"
    tail -n 5 "$dir/korrin.stderr" "$dir/golang.stderr" >&2 2>/dev/null || true
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
log() { echo "bench: $*" >&2; }

# Half the tests look at a file that exists.
mkdir "$dir/files"
(cd "$dir/files" && seq -f '%05g' 0 2 9999 | xargs touch)

# config TESTS FREQ: TESTS file_dir_exist tests every FREQ seconds.
config() {
  local file=$dir/config-$1-$2.yaml
  awk -v n="$1" -v freq="$2" -v d="$dir/files" 'BEGIN {
    print "subsystem: bench"; print "metrics:"
    for (i = 0; i < n; i++)
      printf "  - name: bench-%05d\n    type: file_dir_exist\n    freq: %d\n" \
             "    params: {name: %s/%05d, component: bench}\n", i, freq, d, i
  }' >"$file"
  echo "$file"
}

# Options the next start_korrin adds to the command line.
korrin_args=()
# start_korrin TESTS FREQ [taskset prefix...]: sets korrin_pid and started_at. Tests are set up
# one after another with a pause of 0-9 ms each, so 10,000 tests take about 50 s before the port
# listens; wait_listen waits for that.
start_korrin() {
  local file
  file=$(config "$1" "$2")
  shift 2
  started_at=$SECONDS
  "$@" "$binary" --config "$file" "${korrin_args[@]}" 2>>"$dir/korrin.stderr" &
  korrin_pid=$!
  pids+=("$korrin_pid")
}
# listening PORT: something accepts connections there (nothing is sent, so no scrape happens).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_listen() {
  for _ in $(seq 1800); do
    listening "$1" && return 0
    alive "$2" || { log "the server on port $1 ended"; exit 1; }
    sleep 0.1
  done
  log "nothing listens on port $1"
  exit 1
}
# start_golang TESTS [taskset prefix...]: sets golang_pid once /metrics answers.
start_golang() {
  local tests=$1
  shift
  "$@" "$golang" -tests "$tests" -dir "$dir/files" 2>>"$dir/golang.stderr" &
  golang_pid=$!
  pids+=("$golang_pid")
  wait_listen 2113 "$golang_pid"
}
# alive PID: running (a child that ended stays a zombie until waited for).
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
# stop PID: ends a server that must still be running.
stop() {
  if ! alive "$1"; then
    local status=0
    wait "$1" 2>/dev/null || status=$?
    # The exporter ends with status 0 on SIGTERM: on a shared machine, someone's pkill.
    log "server $1 ended during the measurements with status $status" \
      "$( ((status == 0)) && echo '(told to stop: SIGTERM from elsewhere?)')"
    exit 1
  fi
  kill "$1"
  wait "$1" 2>/dev/null || true
  local p rest=()
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || rest+=("$p"); done
  pids=("${rest[@]}")
}

status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
# utime + stime in clock ticks (the fields after the command name, which may hold blanks).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# Series in a body: every line that is not a comment.
series() { curl -sf "$1" | grep -vc '^#'; }
# Series a test publishes whose family is named $2, e.g. file_dir_exist.
family_series() { curl -sf "$1" | grep -c "^korrin_exporter_$2{" || true; }
# wait_family URL FAMILY COUNT [TENTHS]: until the first runs of every test have published.
wait_family() {
  for _ in $(seq "${4:-600}"); do
    (($(family_series "$1" "$2") >= $3)) && return 0
    sleep 0.1
  done
  log "$1 never reached $3 series of $2"
  exit 1
}
# Finished runs of every test together.
runs() { curl -sf "$1" | awk '/^korrin_exporter_test_runs_total/ {s += $2} END {print s + 0}'; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }

# cpu_per_scrape PID URL SECONDS [curl header]: server CPU ms per scrape over back-to-back
# scrapes on one kept-alive connection (wrk -c1), from utime+stime across the whole run.
cpu_per_scrape() {
  local pid=$1 url=$2 seconds=$3 header=${4:-} t0 t1 out requests
  local args=(-t1 -c1 -d"${seconds}s" --timeout 30s)
  [ -n "$header" ] && args+=(-H "$header")
  curl -sf -o /dev/null ${header:+-H "$header"} "$url"
  t0=$(cpu_ticks "$pid")
  out=$(taskset -c 1 wrk "${args[@]}" "$url")
  t1=$(cpu_ticks "$pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out" || ((requests == 0)); then
    log "bad scrapes from $url: $out"
    exit 1
  fi
  log "  $url ${header:+($header) }: $requests scrapes, $((t1 - t0)) ticks"
  calc '%.3f' "($t1 - $t0) * 1000 / $clk_tck / $requests"
}

# spaced_cpu_per_scrape PID URL COUNT: server CPU ms per scrape over COUNT scrapes 0.15 s apart.
# Back-to-back scrapes within 100 ms share one rendered body; these are rendered each time, as
# Prometheus' scrapes seconds apart are.
spaced_cpu_per_scrape() {
  local pid=$1 url=$2 count=$3 t0 t1
  curl -sf -o /dev/null "$url"
  t0=$(cpu_ticks "$pid")
  for _ in $(seq "$count"); do
    sleep 0.15
    curl -sf -o /dev/null "$url"
  done
  t1=$(cpu_ticks "$pid")
  log "  $url: $count scrapes 0.15 s apart, $((t1 - t0)) ticks"
  calc '%.3f' "($t1 - $t0) * 1000 / $clk_tck / $count"
}

# scrape_ms URL RUNS: median wall time of one scrape (a fresh connection each), in ms.
scrape_ms() {
  for _ in $(seq "$2"); do
    curl -sf -o /dev/null --max-time 30 -w '%{time_total}\n' "$1" || echo 30
  done | median | awk '{printf "%.2f", $1 * 1000}'
}

# Clients that send all of a request but its final blank line and then wait. On SIGTERM it
# writes how many the server has closed meanwhile.
cat >"$dir/hold.py" <<'EOF'
import resource, signal, socket, sys, time
n, port, ready, report = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, n + 64)), hard))
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
    socks.append(s)
def done(*_):
    closed = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_DONTWAIT) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    with open(report, "w") as f:
        f.write(str(closed))
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
open(ready, "w").close()
time.sleep(120)
done()
EOF

# held_scrape_ms PID URL PORT CLIENTS RUNS: median scrape time while CLIENTS hold half-sent
# requests, and how many of those the server closed meanwhile.
held_scrape_ms() {
  local pid=$1 url=$2 port=$3 clients=$4 runs=$5 holder ms
  rm -f "$dir/ready" "$dir/closed"
  python3 "$dir/hold.py" "$clients" "$port" "$dir/ready" "$dir/closed" &
  holder=$!
  for _ in $(seq 200); do
    [ -e "$dir/ready" ] && break
    sleep 0.05
  done
  if [ ! -e "$dir/ready" ]; then
    log "the holding clients never connected" \
      "(server running: $(alive "$pid" && echo yes || echo no))"
    exit 1
  fi
  ms=$(scrape_ms "$url" "$runs")
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  echo "$ms $(cat "$dir/closed" 2>/dev/null || echo '?')"
}

rows=()
notes=()
# row MEASURED KORRIN GOLANG RATIO GOAL MET(0/1)
row() {
  local result="NOT met"
  [ "$6" = 1 ] && result=met
  [ "$6" = - ] && result=-
  rows+=("| $1 | $2 | $3 | $4 | $5 | $result |")
}
le() { awk "BEGIN {exit !($1 <= $2)}" && echo 1 || echo 0; }
ge() { awk "BEGIN {exit !($1 >= $2)}" && echo 1 || echo 0; }
mb() { calc '%.1f MB' "$1 / 1024"; }

# --- the per-test families switched off -----------------------------------------------------------
# 5,000 tests at freq 10, with the five per-test families (the default) and with
# --web.disable-per-test-metrics: samples in a scrape and CPU per plain scrape, measured once
# every test has run. `bench/bench.sh per-test` runs this row alone (about 2 minutes).
per_test_switch_row() {
  local tests=5000 on_samples on_ms off_samples off_ms
  log "per-test families on and off: $tests tests at freq 10"
  start_korrin "$tests" 10
  wait_listen 2112 "$korrin_pid"
  wait_family "$korrin_url" test_last_run_timestamp_seconds "$tests"
  on_samples=$(series "$korrin_url")
  on_ms=$(cpu_per_scrape "$korrin_pid" "$korrin_url" 3)
  stop "$korrin_pid"
  korrin_args=(--web.disable-per-test-metrics)
  start_korrin "$tests" 10
  korrin_args=()
  wait_listen 2112 "$korrin_pid"
  wait_family "$korrin_url" file_dir_exist "$tests"
  off_samples=$(series "$korrin_url")
  off_ms=$(cpu_per_scrape "$korrin_pid" "$korrin_url" 3)
  stop "$korrin_pid"
  row "per-test families on / off (--web.disable-per-test-metrics), $tests tests: samples, CPU per plain scrape" \
    "$on_samples / $off_samples samples; $on_ms / $off_ms ms" - \
    "$(calc '%.2f× samples, %.2f× CPU' "$off_samples / $on_samples, $off_ms / $on_ms")" \
    "(for reference)" -
}
# --- private memory and threads -----------------------------------------------------------------
# Private memory is what only this process holds and the host cannot reclaim or share: the dirty
# private pages of /proc/PID/smaps_rollup. Resident memory beside it also counts the shared
# libraries' clean pages. Threads are sampled every half second from start until SECONDS after
# the port listens (every test has run twice by 11 s at freq 5); then memory, with no scrape
# before it.
private_kb() { awk '$1 == "Private_Dirty:" {print $2}' "/proc/$1/smaps_rollup"; }
idle_figures() {
  local pid=$1 seconds=$2 max=0 t up=
  while :; do
    t=$(status_field "$pid" Threads)
    ((t > max)) && max=$t
    if [ -z "$up" ] && listening 2112; then
      up=$SECONDS
    fi
    [ -n "$up" ] && ((SECONDS - up >= seconds)) && break
    ((SECONDS - started_at < 300)) || { log "nothing listens on port 2112"; exit 1; }
    sleep 0.5
  done
  echo "$(private_kb "$pid") $(status_field "$pid" VmRSS) $max $(status_field "$pid" VmHWM)" \
    "$((up - started_at))"
}
# golang_memory TESTS: sets g_priv, g_rss and g_threads of the client_golang exporter serving
# TESTS.
golang_memory() {
  start_golang "$1"
  sleep 3
  g_priv[$1]=$(private_kb "$golang_pid")
  g_rss[$1]=$(status_field "$golang_pid" VmRSS)
  g_threads=$(status_field "$golang_pid" Threads)
  stop "$golang_pid"
}
# memory_cell PRIVATE_KB RSS_KB: "0.4 MB (RSS 5.2 MB)".
memory_cell() { echo "$(mb "$1") (RSS $(mb "$2"))"; }

declare -a k_priv k_rss k_threads k_peak k_up k_published g_priv g_rss
if want memory; then
  for n in 1 1000 10000; do
    log "$n tests at freq 5"
    start_korrin "$n" 5
    out=$(idle_figures "$korrin_pid" $((n == 10000 ? 22 : 12)))
    read -r "k_priv[$n]" "k_rss[$n]" "k_threads[$n]" "k_peak[$n]" "k_up[$n]" <<<"$out"
    k_published[$n]=$(family_series "$korrin_url" file_dir_exist)
    if ((n == 10000)); then
      k_dropped=$(curl -sf "$korrin_url" |
        awk '/^korrin_exporter_test_ticks_dropped_total/ {s += $2} END {print s + 0}')
    fi
    stop "$korrin_pid"
    golang_memory "$n"
  done
  g_threads10k=$g_threads
  log "  published: ${k_published[1000]} of 1000 and ${k_published[10000]} of 10000" \
    "file_dir_exist series"
  per_test=$(calc '%.2f' "(${k_priv[10000]} - ${k_priv[1000]}) / 9000")
  per_test_rss=$(calc '%.2f' "(${k_rss[10000]} - ${k_rss[1000]}) / 9000")
  row "private memory, idle, 1 test" "$(memory_cell "${k_priv[1]}" "${k_rss[1]}")" \
    "$(memory_cell "${g_priv[1]}" "${g_rss[1]}")" \
    "$(calc '%.2f×' "${k_priv[1]} / ${g_priv[1]}")" "(for reference)" -
  row "private memory, idle, 1,000 tests" "$(memory_cell "${k_priv[1000]}" "${k_rss[1000]}")" \
    "$(memory_cell "${g_priv[1000]}" "${g_rss[1000]}")" \
    "$(calc '%.2f×' "${k_priv[1000]} / ${g_priv[1000]}")" "≤ 3.5 MB" \
    "$(le "${k_priv[1000]}" 3584)"
  row "private memory, idle, 10,000 tests" \
    "$(memory_cell "${k_priv[10000]}" "${k_rss[10000]}") ($per_test KB per added test; RSS $per_test_rss)" \
    "$(memory_cell "${g_priv[10000]}" "${g_rss[10000]}")" \
    "$(calc '%.2f×' "${k_priv[10000]} / ${g_priv[10000]}")" "≤ 1.2 KB per added test" \
    "$(le "$per_test" 1.2)"
  row "threads, 10,000 tests at freq 5 (most seen, set-up and 22 s)" "${k_threads[10000]}" \
    "$g_threads10k (idle)" \
    "$(calc '%.2f×' "${k_threads[10000]} / $g_threads10k")" "≤ 12" "$(le "${k_threads[10000]}" 12)"
  notes+=("- Set-up: the port listened after ${k_up[1000]} s (1,000 tests) and ${k_up[10000]} s" \
    "(10,000 tests); peak resident $(mb "${k_peak[1000]}") and $(mb "${k_peak[10000]}"); most" \
    "threads at 1,000 tests: ${k_threads[1000]}; ticks dropped at 10,000 tests: $k_dropped.")
fi

# --- CPU per scrape, 5,000 tests ------------------------------------------------------------------
# 30,000 samples: each test's gauge and its five per-test families. Tests at freq 60 run first
# 60 s after they were set up (set-up takes about 25 s), so after the last first run nothing runs
# for about 35 s; the scrapes are measured in that stretch.
if want scrape5k; then
  tests=5000
  log "CPU per scrape: $tests tests, freq 60; waiting for their first run"
  start_korrin "$tests" 60
  wait_listen 2112 "$korrin_pid"
  wait_family "$korrin_url" test_last_run_timestamp_seconds "$tests" 1200
  runs_before=$(runs "$korrin_url")
  k_series5k=$(series "$korrin_url")
  k_plain5k=$(cpu_per_scrape "$korrin_pid" "$korrin_url" 3)
  k_spaced5k=$(spaced_cpu_per_scrape "$korrin_pid" "$korrin_url" 30)
  runs_after=$(runs "$korrin_url")
  ((runs_after == runs_before)) ||
    log "  warning: $((runs_after - runs_before)) test runs came during the scrape measurements"
  stop "$korrin_pid"
  start_golang "$tests"
  g_series5k=$(series "$golang_url")
  g_plain5k=$(cpu_per_scrape "$golang_pid" "$golang_url" 4)
  g_spaced5k=$(spaced_cpu_per_scrape "$golang_pid" "$golang_url" 30)
  stop "$golang_pid"
  row "CPU per scrape, plain, $tests tests ($k_series5k samples; $g_series5k Go)" \
    "$k_plain5k ms" "$g_plain5k ms" "$(calc '%.3f×' "$k_plain5k / $g_plain5k")" \
    "≤ 0.05× client_golang" "$(le "$k_plain5k" "$g_plain5k * 0.05")"
  row "CPU per scrape, plain, $tests tests, scrapes 0.15 s apart (each one rendered)" \
    "$k_spaced5k ms" "$g_spaced5k ms" "$(calc '%.3f×' "$k_spaced5k / $g_spaced5k")" \
    "≤ 0.05× client_golang" "$(le "$k_spaced5k" "$g_spaced5k * 0.05")"
fi

# --- CPU per scrape, 10,000 series --------------------------------------------------------------
# Tests at freq 30: test i runs 30 s after it was set up, and set-up takes about 8 s, so after
# the last first run nothing runs for about 22 s. The scrapes are measured in that quiet stretch
# (so gzip output is unchanged since the previous scrape, as between two scrapes that no run came
# between); the runs counted before and after show that it held.
if want scrape; then
  tests=$(((10000 + 5) / 6))
  log "CPU per scrape: $tests tests (six series each), freq 30; waiting for their first run"
  start_korrin "$tests" 30
  wait_listen 2112 "$korrin_pid"
  wait_family "$korrin_url" test_last_run_timestamp_seconds "$tests"
  runs_before=$(runs "$korrin_url")
  k_series=$(series "$korrin_url")
  k_plain=$(cpu_per_scrape "$korrin_pid" "$korrin_url" 3)
  k_gzip=$(cpu_per_scrape "$korrin_pid" "$korrin_url" 3 'Accept-Encoding: gzip')
  k_gzip_bytes=$(curl -sf -H 'Accept-Encoding: gzip' "$korrin_url" | wc -c)
  k_plain_bytes=$(curl -sf "$korrin_url" | wc -c)
  k_gzip_encoding=$(curl -sf -D- -o /dev/null -H 'Accept-Encoding: gzip' "$korrin_url" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" {print $2}')

  # Half-sent requests, in the same quiet stretch (each set is closed by the server after 15 s
  # without a byte, so it is measured at once).
  log "half-sent requests"
  k_none=$(scrape_ms "$korrin_url" 31)
  out=$(held_scrape_ms "$korrin_pid" "$korrin_url" 2112 16 31)
  read -r k_held16 k_closed16 <<<"$out"
  out=$(held_scrape_ms "$korrin_pid" "$korrin_url" 2112 500 31)
  read -r k_held500 k_closed500 <<<"$out"
  k_none_after=$(scrape_ms "$korrin_url" 31)
  runs_after=$(runs "$korrin_url")
  ((runs_after == runs_before)) ||
    log "  warning: $((runs_after - runs_before)) test runs came during the scrape measurements"
  stop "$korrin_pid"

  start_golang "$tests"
  g_series=$(series "$golang_url")
  g_plain=$(cpu_per_scrape "$golang_pid" "$golang_url" 4)
  g_gzip=$(cpu_per_scrape "$golang_pid" "$golang_url" 4 'Accept-Encoding: gzip')
  g_gzip_bytes=$(curl -sf -H 'Accept-Encoding: gzip' "$golang_url" | wc -c)
  g_none=$(scrape_ms "$golang_url" 31)
  out=$(held_scrape_ms "$golang_pid" "$golang_url" 2113 16 31)
  read -r g_held16 _ <<<"$out"
  out=$(held_scrape_ms "$golang_pid" "$golang_url" 2113 500 31)
  read -r g_held500 _ <<<"$out"
  stop "$golang_pid"
  log "  series: korrin $k_series, client_golang $g_series; gzip body: korrin $k_gzip_bytes B" \
    "(Content-Encoding: ${k_gzip_encoding:-none}), client_golang $g_gzip_bytes B"
  [ "$k_gzip_encoding" = gzip ] || log "  warning: the exporter did not gzip"

  row "CPU per scrape, plain, $k_series series" "$k_plain ms" "$g_plain ms" \
    "$(calc '%.3f×' "$k_plain / $g_plain")" "(for reference)" -
  row "CPU per scrape, gzip, $k_series series, vs plain" "$k_gzip ms" "$g_gzip ms" \
    "$(calc '%.2f× plain' "$k_gzip / $k_plain")" "≤ 1.5× the plain scrape" \
    "$(le "$k_gzip" "$k_plain * 1.5")"
  row "CPU per scrape, gzip, $k_series series, vs client_golang" "$k_gzip ms" "$g_gzip ms" \
    "$(calc '%.3f×' "$k_gzip / $g_gzip")" "≤ 0.05× client_golang's gzip scrape" \
    "$(le "$k_gzip" "$g_gzip * 0.05")"
  # "As fast as with none": within a quarter of the time with none (before or after), which on a
  # shared machine is noise; a server that waits on such a client takes seconds instead.
  k_none_best=$(printf '%s\n' "$k_none" "$k_none_after" | sort -g | tail -1)
  row "scrape time, $k_series series, 16 clients holding half-sent requests" \
    "$k_held16 ms (none: $k_none / $k_none_after ms; $k_closed16 closed)" \
    "$g_held16 ms (none: $g_none ms)" "$(calc '%.2f× none' "$k_held16 / $k_none")" \
    "as fast as with none (≤ 1.25×)" "$(le "$k_held16" "$k_none_best * 1.25")"
  row "scrape time, $k_series series, 500 clients holding half-sent requests" \
    "$k_held500 ms ($k_closed500 closed)" "$g_held500 ms" \
    "$(calc '%.2f× none' "$k_held500 / $k_none")" "as fast as with none (≤ 1.25×)" \
    "$(le "$k_held500" "$k_none_best * 1.25")"
fi

# --- gzip when every test ran since the previous scrape -----------------------------------------
# Tests at freq 1 run spread over each second (set-up staggers them), so scrapes a second apart
# find every test's series changed and no compressed piece can be reused. Only the HTTP threads'
# CPU counts here (their run time in ns from schedstat), not the tests'.
if want changed; then
  http_ns() {
    local t sum=0
    for t in /proc/"$1"/task/*; do
      [ "$(cat "$t/comm" 2>/dev/null)" = http-loop ] || continue
      sum=$((sum + $(cut -d' ' -f1 "$t/schedstat")))
    done
    echo "$sum"
  }
  # changed_scrape_ms PID URL COUNT [curl header]: median HTTP-thread CPU of scrapes 1 s apart.
  changed_scrape_ms() {
    local pid=$1 url=$2 count=$3 header=${4:-} t0 t1
    for _ in $(seq "$count"); do
      sleep 1
      t0=$(http_ns "$pid")
      curl -sf -o /dev/null ${header:+-H "$header"} "$url"
      t1=$(http_ns "$pid")
      echo $((t1 - t0))
    done | median | awk '{printf "%.3f", $1 / 1e6}'
  }
  tests=$(((10000 + 5) / 6))
  log "gzip after every test ran: $tests tests at freq 1, a scrape a second"
  start_korrin "$tests" 1
  wait_listen 2112 "$korrin_pid"
  wait_family "$korrin_url" test_last_run_timestamp_seconds "$tests"
  k_changed_plain=$(changed_scrape_ms "$korrin_pid" "$korrin_url" 5)
  k_changed_gzip=$(changed_scrape_ms "$korrin_pid" "$korrin_url" 7 'Accept-Encoding: gzip')
  stop "$korrin_pid"
  row "CPU per scrape, gzip, ${k_series:-10,000} series, every test ran since the previous scrape" \
    "$k_changed_gzip ms (plain: $k_changed_plain ms)" "${g_gzip:--} ms" \
    "$(calc '%.2f× plain' "$k_changed_gzip / $k_changed_plain")" "(for reference)" -
fi

# --- scrapes a second, 100 series, one core ------------------------------------------------------
# Server on core 0, wrk (32 kept-alive connections) on core 1.
if want rate; then
  tests=$(((100 + 5) / 6))
  log "scrapes a second: $tests tests, server on core 0, wrk -t1 -c32 -d10s on core 1"
  rate() {
    local out
    out=$(taskset -c 1 wrk -t1 -c32 -d10s --timeout 10s "$1")
    if grep -q 'Non-2xx' <<<"$out"; then
      log "bad scrapes from $1: $out"
      exit 1
    fi
    awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
  }
  start_korrin "$tests" 1 taskset -c 0
  wait_listen 2112 "$korrin_pid"
  wait_family "$korrin_url" test_last_run_timestamp_seconds "$tests"
  k_series100=$(series "$korrin_url")
  k_rate=$(rate "$korrin_url")
  stop "$korrin_pid"
  start_golang "$tests" taskset -c 0
  g_series100=$(series "$golang_url")
  g_rate=$(rate "$golang_url")
  stop "$golang_pid"
  row "scrapes a second, $k_series100 series ($g_series100 Go), 32 kept-alive connections, one core" \
    "$k_rate/s" "$g_rate/s" "$(calc '%.2f×' "$k_rate / $g_rate")" "≥ 3× client_golang" \
    "$(ge "$k_rate" "$g_rate * 3")"
fi

if want per-test; then
  per_test_switch_row
fi

# --- the pool beside a CPU hog --------------------------------------------------------------------
# The soak's 200 mixed tests on stand-in tools, scraped by wrk for 20 s, without and then with a
# busy loop on every processor: the pool may not grow with the load, commands stay bounded, and
# scrapes keep their pace.
if want pool; then
  soak_figures() {
    local out
    out=$(KORRIN_SOAK_HOG=$1 KORRIN_BINARY="$binary" bash "$(dirname "$0")/../scripts/soak.sh" 20) || {
      log "soak with hog=$1 failed: $out"
      exit 1
    }
    awk '/Requests\/sec/ {rate = $3} /at most/ {threads = $4; commands = $8}
         END {printf "%.0f %d %d\n", rate, threads, commands}' <<<"$out"
  }
  log "pool: the soak's 200 tests for 20 s, without and with a CPU hog on every processor"
  read -r calm_rate calm_threads calm_commands < <(soak_figures 0)
  read -r hog_rate hog_threads hog_commands < <(soak_figures 1)
  cpus=$(nproc)
  row "pool beside a CPU hog: threads, 200 mixed tests (without the hog: $calm_threads)" \
    "$hog_threads" - - "≤ 2 × processors + blocked runs (0) + 4 = $((2 * cpus + 4))" \
    "$(le "$hog_threads" "2 * $cpus + 4")"
  row "pool beside a CPU hog: commands running at once (without the hog: $calm_commands)" \
    "$hog_commands" - - "≤ the bound, $((2 * cpus))" "$(le "$hog_commands" "2 * $cpus")"
  row "pool beside a CPU hog: scrapes a second (wrk -t2 -c8)" "$hog_rate/s (without: $calm_rate/s)" \
    - "$(calc '%.2f×' "$hog_rate / $calm_rate")" "≥ 0.5× without the hog" \
    "$(ge "$hog_rate" "$calm_rate * 0.5")"
fi

echo
echo "korrin-exporter ($binary) vs client_golang $(dpkg-query -W -f='${Version}' \
  golang-github-prometheus-client-golang-dev 2>/dev/null || echo '?'), $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| measured | korrin-exporter | client_golang | ratio | goal | result |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "- Each file_dir_exist test publishes six series, so the N-series rows use N/6 tests; the" \
  "client_golang side mirrors those six families and adds its own go_* families."
((${#notes[@]} == 0)) || printf '%s\n' "${notes[@]}"
if want scrape; then
  echo "- Plain scrapes include the kernel's time sending the" \
    "$(calc '%.2f' "$k_plain_bytes / 1e6") MB body; gzip bodies: $k_gzip_bytes B" \
    "(korrin-exporter), $g_gzip_bytes B (client_golang)."
  echo "- Half-sent requests: a quarter over the time with none counts as noise on a shared" \
    "machine; a server that waited on such clients would take seconds."
fi
