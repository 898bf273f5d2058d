#!/usr/bin/env bash
# Runs the benchmark cases against the direct path (client straight to the
# echo target: this machine's limit) and against ferngate, and prints one
# table. Loopback only; every run is bounded. Each figure is the median of
# RUNS runs (3), each SECONDS long (5) after a second of warm-up; the relay is
# started fresh for every run.
#
#   bench/run.sh [BUILD_DIR]        (default build/default)
#   CASES="a c f" RUNS=1 SECONDS_PER_RUN=2 bench/run.sh
#   FERNGATE_BASELINE=OLD/cmd/http/ferngate bench/run.sh
#       also runs an earlier build of the relay in the same run, as a third
#       column, so a change is judged against the build before it.
#   ONE_CPU=0 bench/run.sh
#       leaves out the column of ferngate restricted to one CPU (taskset -c
#       with the first CPU this script may use), which shows what the shards
#       gain in the same run.
#   SCRAPE=1 bench/run.sh
#       starts each relay with FERNGATE_METRICS and scrapes it once a second
#       while it runs (a build without the endpoint just ignores it).
#   STORE=1 FERNGATE_BASELINE=build/default/cmd/http/ferngate bench/run.sh
#       runs the ferngate columns (not the baseline) as under a service
#       manager (NOTIFY_SOCKET), so that the relay keeps its sessions for
#       the next process as it does under systemd; with the same binary as
#       the baseline, the table compares keeping them with not. The stand-in
#       manager closes what it is sent: what is measured is the relay's cost.
#   WILDCARD=1 bench/run.sh
#       has every relay listen on every local address (FERNGATE_PORT=:19100),
#       the clients still sending to 127.0.0.1:19100.
#   CLIENT_ADDRESS=proxy-v2 FERNGATE_BASELINE=build/default/cmd/http/ferngate bench/run.sh
#       runs the ferngate columns (not the baseline) with that
#       FERNGATE_CLIENT_ADDRESS, the echo target stripping the headers as a
#       target that reads them would; with the same binary as the baseline,
#       the table compares the mode with the mode off.
#   DNAT=1 bench/run.sh
#       adds the kernel's own forwarding as a column: an nftables DNAT rule
#       (a table of its own, removed at the end; needs root and nft) from
#       127.0.0.1:19103 to the echo target, conntrack carrying the answers
#       back. Cases a to f only.
#   FASTPATH=1 FERNGATE_BASELINE=build/default/cmd/http/ferngate bench/run.sh
#       runs the ferngate columns (not the baseline) with the kernel fast
#       path on loopback (FERNGATE_FASTPATH=lo; as root, the relay attaches
#       it and detaches it at its stop, its pins in the scratch folder).
#       FASTPATH=all: the baseline too, to compare two builds' fast paths.
set -euo pipefail
build=${1:-build/default}
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-5}
cases=${CASES:-a b c d e f g h}
command -v chronyd >/dev/null && [ -z "${CASES:-}" ] && cases="$cases i"
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
relay_bin=$build/cmd/http/ferngate
baseline_bin=${FERNGATE_BASELINE:-}
for b in "$echo_bin" "$load_bin" "$relay_bin" ${baseline_bin:+"$baseline_bin"}; do
  [ -x "$b" ] || { echo "missing $b: build with 'cmake --workflow --preset default' first" >&2; exit 1; }
done

echo_addr=127.0.0.1:19101
relay_addr=127.0.0.1:19100
relay_listen=$relay_addr
[ -n "${WILDCARD:-}" ] && relay_listen=:${relay_addr##*:}
# Client ports kept below the ephemeral range (32768 up), where the relay's
# upstream sockets take theirs: case h's 19,000 go up to 30999.
bind_from=127.0.0.2:12000
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
relay_log=$scratch/relay.log

"$echo_bin" "$echo_addr" 4 ${CLIENT_ADDRESS:+--proxy-v2} >/dev/null &
pids+=($!)
for _ in $(seq 100); do bound "${echo_addr##*:}" && break; sleep 0.02; done
bound "${echo_addr##*:}" || { echo "the echo target did not bind $echo_addr" >&2; exit 1; }

dnat_addr=127.0.0.1:19103
if [ -n "${DNAT:-}" ]; then
  command -v nft >/dev/null && [ "$(id -u)" = 0 ] || { echo "DNAT=1 needs root and nft" >&2; exit 1; }
  nft -f - <<NFT
table ip ferngate_bench {
  chain out {
    type nat hook output priority -100;
    ip daddr 127.0.0.1 udp dport ${dnat_addr##*:} dnat to $echo_addr
  }
}
NFT
  trap 'nft delete table ip ferngate_bench 2>/dev/null; cleanup' EXIT
fi

relay_store=
relay_shown=
relay_fast=
if [ -n "${STORE:-}" ]; then
  store_socket=$scratch/notify
  python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    _, fds, _, _ = socket.recv_fds(s, 4096, 253)
    for fd in fds:
        os.close(fd)
' "$store_socket" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$store_socket" ] && break; sleep 0.02; done
fi

metrics_port=19102
relay_pid=
scraper_pid=
# Scrapes the relay's metrics once a second until killed (bash's /dev/tcp).
scrape_loop() {
  while sleep 1; do
    { exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" &&
      printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3 >/dev/null; exec 3>&-; } 2>/dev/null || true
  done
}
one_cpu=$(first_cpus 1)
relay_cpus=()  # a taskset(1) prefix, for the one-CPU column
start_relay() {  # binary [target]
  : >"$relay_log"
  forget_ports
  # taskset(1) and env(1) exec the relay, so $! is the relay's own pid.
  "${relay_cpus[@]}" env FERNGATE_TARGET="${2:-$echo_addr}" FERNGATE_PORT="$relay_listen" \
    ${relay_store:+NOTIFY_SOCKET=$relay_store} ${relay_shown:+FERNGATE_CLIENT_ADDRESS=$relay_shown} \
    ${relay_fast:+FERNGATE_FASTPATH=lo FERNGATE_FASTPATH_PINS=$scratch/pins} \
    ${SCRAPE:+FERNGATE_METRICS=127.0.0.1:$metrics_port} "$1" 2>>"$relay_log" &
  relay_pid=$!
  pids+=("$relay_pid")
  if [ -n "${SCRAPE:-}" ]; then
    scrape_loop &
    scraper_pid=$!
    pids+=("$scraper_pid")
  fi
  for _ in $(seq 100); do
    bound "${relay_addr##*:}" && return
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      echo "the relay did not start: $(tail -n 1 "$relay_log")" >&2; exit 1
    fi
    sleep 0.02
  done
  echo "the relay did not bind $relay_addr: $(tail -n 1 "$relay_log")" >&2; exit 1
}
# Slab, kernel stacks and page tables in KiB: the kernel's share of a session.
kernel_kib() { awk '/^(Slab|KernelStack|PageTables):/ {s += $2} END {print s}' /proc/meminfo; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
stop_relay() {
  [ -n "$scraper_pid" ] && { kill "$scraper_pid" 2>/dev/null || true; wait "$scraper_pid" 2>/dev/null || true; }
  kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true
  relay_pid= scraper_pid=
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# Case i: a real NTP client. chronyd serves time on loopback (never touching
# the clock), and a second chronyd polls it every 1/16 s, directly or through
# the relay (BIN, if given), opening a new socket (so a new session) for
# every request. Prints the median peer delay in us and the offsets' range.
chrony_server=127.0.0.1:19123
chrony_case() {
  local bin=$1 dir=$scratch/chrony server_port=${chrony_server##*:} port
  rm -rf "$dir"; mkdir -p "$dir"
  port=$server_port
  printf 'port %s\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile %s/s.pid\ndriftfile %s/s.drift\n' \
    "$server_port" "$dir" "$dir" >"$dir/server.conf"
  chronyd -d -x -u root -f "$dir/server.conf" >"$dir/server.log" 2>&1 &
  local sp=$!; pids+=("$sp")
  if [ -n "$bin" ]; then start_relay "$bin" "$chrony_server"; port=${relay_addr##*:}; fi
  printf 'server 127.0.0.1 port %s minpoll -4 maxpoll -4 iburst\nport 0\ncmdport 0\npidfile %s/c.pid\nlogdir %s\nlog measurements\n' \
    "$port" "$dir" "$dir" >"$dir/client.conf"
  chronyd -d -x -u root -f "$dir/client.conf" >"$dir/client.log" 2>&1 &
  local cp=$!; pids+=("$cp")
  sleep "$((secs + 1))"
  kill "$cp" "$sp"; wait "$cp" "$sp" 2>/dev/null || true
  [ -n "$bin" ] && stop_relay
  # Measurements: date, time, address, ... offset (12th), peer delay (13th).
  awk '$1 ~ /^20/ && NR > 3 {print $13 * 1e6}' "$dir/measurements.log" | sort -g |
    awk '{a[NR] = $1} END {if (NR) printf "%.1f samples=%d", a[int((NR + 1) / 2)], NR; else print "- samples=0"}'
  awk '$1 ~ /^20/ && NR > 3 {print $12 * 1e6}' "$dir/measurements.log" | sort -g |
    awk 'NR == 1 {lo = $1} {hi = $1} END {printf " offsets_us=%.0f..%.0f\n", lo, hi}'
}

# One run of CASE against PATH (direct|ferngate); prints "metric extra".
run_once() {
  local case=$1 path=$2 target=$echo_addr out ticks0 ticks1 hz
  hz=$(getconf CLK_TCK)
  local bin=
  [ "$path" = ferngate ] && bin=$relay_bin
  [ "$path" = baseline ] && bin=$baseline_bin
  relay_cpus=()
  [ "$path" = onecpu ] && { bin=$relay_bin; relay_cpus=(taskset -c "$one_cpu"); }
  relay_store=
  [ -n "${STORE:-}" ] && [ "$path" != baseline ] && relay_store=$store_socket
  relay_shown=
  [ "$path" != baseline ] && relay_shown=${CLIENT_ADDRESS:-}
  relay_fast=
  [ -n "${FASTPATH:-}" ] && { [ "$path" != baseline ] || [ "$FASTPATH" = all ]; } && relay_fast=1
  if [ "$path" = dnat ]; then
    case $case in [a-f]) target=$dnat_addr ;; *) echo "- not measured"; return ;; esac
  fi
  if [ "$case" = i ]; then
    chrony_case "$bin"
    return
  fi
  if [ -n "$bin" ]; then start_relay "$bin"; target=$relay_addr; fi
  local flows=(--seconds "$secs" --warmup 1 --bind "$bind_from")
  case $case in
    a) out=$("$load_bin" flows "$target" --flows 1 --window 1 --size 64 "${flows[@]}") ;;
    b) out=$("$load_bin" flows "$target" --flows 1 --window 32 --size 64 "${flows[@]}") ;;
    c | d | e)
      local args=(--flows 64 --window 8 --size 64)
      [ "$case" = d ] && args=(--flows 64 --window 8 --size 1400)
      [ "$case" = e ] && args=(--flows 1000 --window 2 --size 64)
      [ -n "$bin" ] && ticks0=$(cpu_ticks "$relay_pid")
      out=$("$load_bin" flows "$target" "${args[@]}" "${flows[@]}")
      if [ -n "$bin" ]; then
        ticks1=$(cpu_ticks "$relay_pid")
        local echoed; echoed=$(echo "$out" | field echoed)
        # CPU seconds of the relay over the whole run (warm-up included)
        # against the datagrams echoed while measuring, scaled to the run.
        out="$out cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.2f", t / hz / (s + 1)}') cpu_us=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$secs" -v e="$echoed" 'BEGIN {printf "%.1f", e ? t / hz * 1e6 * s / (s + 1) / e : 0}')"
      fi ;;
    f) out=$("$load_bin" setup "$target" --sessions 5000 --concurrency 256 --bind "$bind_from") ;;
    g | h)
      # h: as many sessions as the hard descriptor limit allows, less 1,000,
      # and no more than the --bind ports above 20000 can give.
      local n=10000
      if [ "$case" = h ]; then n=$(( $(ulimit -Hn) - 1000 )); [ "$n" -gt 45000 ] && n=45000; fi
      local before k0 fifo
      [ -n "$bin" ] && before=$(pss_kib "$relay_pid")
      k0=$(kernel_kib)
      fifo=$scratch/idle.fifo; rm -f "$fifo"; mkfifo "$fifo"
      "$load_bin" idle "$target" --sessions "$n" --concurrency 256 --hold 3 --bind "$bind_from" >"$fifo" &
      local lp=$!
      read -r line <"$fifo"; rm -f "$fifo"
      local after=0 k1 threads=-
      k1=$(kernel_kib)
      if [ -n "$bin" ]; then after=$(pss_kib "$relay_pid"); threads=$(awk '/^Threads:/ {print $2}' "/proc/$relay_pid/status"); before=${before:-0}; else before=0; fi
      wait "$lp" || true
      out="per_session_kib=$(awk -v a="$after" -v b="$before" -v n="$n" 'BEGIN {printf "%.2f", (a - b) / n}') kernel_kib=$(awk -v a="$k1" -v b="$k0" -v n="$n" 'BEGIN {printf "%.2f", (a - b) / n}') served=$(echo "$line" | awk '{print $2}')/$n threads=$threads"
      ;;
  esac
  [ -n "$bin" ] && stop_relay
  case $case in
    a) echo "$(echo "$out" | field p50_us) p99=$(echo "$out" | field p99_us)us" ;;
    b | c | d | e) echo "$(echo "$out" | field rate) loss=$(echo "$out" | field loss)$(echo "$out" | field cpu | sed 's/^/ cpu=/')$(echo "$out" | field cpu_us | sed 's/^/ us_per_dgram=/')" ;;
    f) echo "$(echo "$out" | field sessions_per_s) unanswered=$(echo "$out" | field unanswered)" ;;
    g | h) echo "$(echo "$out" | field per_session_kib) kernel_kib=$(echo "$out" | field kernel_kib) served=$(echo "$out" | field served) threads=$(echo "$out" | field threads)" ;;
  esac
}

declare -A what=(
  [a]="1 flow, 1 in flight, 64 B: p50 round trip (us)"
  [b]="1 flow, 32 in flight, 64 B: datagrams/s"
  [c]="64 flows, 8 in flight, 64 B: datagrams/s"
  [d]="64 flows, 8 in flight, 1400 B: datagrams/s"
  [e]="1000 flows, 2 in flight, 64 B: datagrams/s"
  [f]="5000 new sessions, 256 at a time: sessions/s"
  [g]="10,000 idle sessions: PSS KiB per session"
  [h]="hard descriptor limit less 1,000: PSS KiB per session"
  [i]="chronyd polling every 1/16 s: median peer delay (us)"
)
paths=(direct ferngate)
[ "${ONE_CPU:-1}" != 0 ] && paths+=(onecpu)
[ -n "$baseline_bin" ] && paths+=(baseline)
[ -n "${DNAT:-}" ] && paths+=(dnat)
printf '%-4s %-48s %12s %12s %7s' case what direct ferngate ratio
[ "${ONE_CPU:-1}" != 0 ] && printf ' %12s %7s' "1 CPU" ratio
[ -n "$baseline_bin" ] && printf ' %12s %7s' baseline ratio
[ -n "${DNAT:-}" ] && printf ' %12s %7s %9s' DNAT ratio fg/DNAT
printf '  %s\n' notes
for c in $cases; do
  declare -A med=() notes=()
  for p in "${paths[@]}"; do
    vals=()
    for _ in $(seq "$runs"); do r=$(run_once "$c" "$p"); vals+=("${r%% *}"); notes[$p]=${r#* }; done
    med[$p]=$(printf '%s\n' "${vals[@]}" | median)
  done
  ratio() { awk -v d="${med[direct]}" -v f="$1" 'BEGIN {if (d == "-" || d == 0) print "-"; else printf "%.2f", f / d}'; }
  printf '%-4s %-48s %12s %12s %7s' "$c" "${what[$c]}" "${med[direct]}" "${med[ferngate]}" "$(ratio "${med[ferngate]}")"
  [ "${ONE_CPU:-1}" != 0 ] && printf ' %12s %7s' "${med[onecpu]}" "$(ratio "${med[onecpu]}")"
  [ -n "$baseline_bin" ] && printf ' %12s %7s' "${med[baseline]}" "$(ratio "${med[baseline]}")"
  [ -n "${DNAT:-}" ] && printf ' %12s %7s %9s' "${med[dnat]}" "$(ratio "${med[dnat]}")" \
    "$(awk -v n="${med[dnat]}" -v f="${med[ferngate]}" 'BEGIN {if (n == "-" || n == 0) print "-"; else printf "%.2f", f / n}')"
  printf '  ferngate: %s' "${notes[ferngate]}"
  [ "${ONE_CPU:-1}" != 0 ] && printf '; 1 CPU: %s' "${notes[onecpu]}"
  [ -n "$baseline_bin" ] && printf '; baseline: %s' "${notes[baseline]}"
  [ "$c" = g ] || [ "$c" = h ] && printf '; direct: %s' "${notes[direct]}"
  printf '\n'
done
