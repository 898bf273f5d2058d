#!/usr/bin/env bash
# Runs the benchmark cases against the direct path (client straight to the
# echo target: this machine's limit) and against ferngate, and prints one
# table. Loopback only; every run is bounded. Each figure is the median of
# RUNS runs (3), each SECONDS long (5) after a second of warm-up; the relay is
# started fresh for every run.
#
#   bench/run.sh [BUILD_DIR]        (default build/default)
#   CASES="a c f" RUNS=1 SECONDS_PER_RUN=2 bench/run.sh
set -euo pipefail
build=${1:-build/default}
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-5}
cases=${CASES:-a b c d e f g h}
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
relay_bin=$build/cmd/http/ferngate
for b in "$echo_bin" "$load_bin" "$relay_bin"; do
  [ -x "$b" ] || { echo "missing $b: build with 'cmake --workflow --preset default' first" >&2; exit 1; }
done

echo_addr=127.0.0.1:19101
relay_addr=127.0.0.1:19100
bind_from=127.0.0.2:20000   # client ports kept out of the ephemeral range
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$echo_bin" "$echo_addr" 4 >/dev/null &
pids+=($!)
sleep 0.3

relay_pid=
start_relay() {
  FERNGATE_TARGET=$echo_addr FERNGATE_PORT=$relay_addr "$relay_bin" 2>>/tmp/ferngate-bench.log &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 100); do
    grep -q ":$(printf '%04X' "${relay_addr##*:}") " /proc/net/udp && return
    sleep 0.02
  done
  echo "relay did not bind" >&2; exit 1
}
stop_relay() { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; relay_pid=; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One run of CASE against PATH (direct|ferngate); prints "metric extra".
run_once() {
  local case=$1 path=$2 target=$echo_addr out ticks0 ticks1 hz
  hz=$(getconf CLK_TCK)
  if [ "$path" = ferngate ]; then start_relay; target=$relay_addr; fi
  local flows=(--seconds "$secs" --warmup 1 --bind "$bind_from")
  case $case in
    a) out=$("$load_bin" flows "$target" --flows 1 --window 1 --size 64 "${flows[@]}") ;;
    b) out=$("$load_bin" flows "$target" --flows 1 --window 32 --size 64 "${flows[@]}") ;;
    c | d | e)
      local args=(--flows 64 --window 8 --size 64)
      [ "$case" = d ] && args=(--flows 64 --window 8 --size 1400)
      [ "$case" = e ] && args=(--flows 1000 --window 2 --size 64)
      [ "$path" = ferngate ] && ticks0=$(cpu_ticks "$relay_pid")
      out=$("$load_bin" flows "$target" "${args[@]}" "${flows[@]}")
      if [ "$path" = ferngate ]; then
        ticks1=$(cpu_ticks "$relay_pid")
        out="$out cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.2f", t / hz / (s + 1)}')"
      fi ;;
    f) out=$("$load_bin" setup "$target" --sessions 5000 --concurrency 256 --bind "$bind_from") ;;
    g | h)
      local n=10000
      [ "$case" = h ] && n=$(( $(ulimit -Hn) * 3 / 4 ))
      if [ "$path" = direct ]; then echo "- -"; return; fi
      local before fifo
      before=$(rss_kib "$relay_pid")
      fifo=$(mktemp -u); mkfifo "$fifo"
      "$load_bin" idle "$target" --sessions "$n" --concurrency 256 --hold 3 --bind "$bind_from" >"$fifo" &
      local lp=$!
      read -r line <"$fifo"; rm -f "$fifo"
      local after; after=$(rss_kib "$relay_pid")
      wait "$lp" || true
      out="per_session_kib=$(awk -v a="$after" -v b="$before" -v n="$n" 'BEGIN {printf "%.1f", (a - b) / n}') served=$(echo "$line" | awk '{print $2}')/$n"
      ;;
  esac
  [ "$path" = ferngate ] && stop_relay
  case $case in
    a) echo "$(echo "$out" | field p50_us) p99=$(echo "$out" | field p99_us)us" ;;
    b | c | d | e) echo "$(echo "$out" | field rate) loss=$(echo "$out" | field loss)$(echo "$out" | field cpu | sed 's/^/ cpu=/')" ;;
    f) echo "$(echo "$out" | field sessions_per_s) refused=$(echo "$out" | field refused)" ;;
    g | h) echo "$(echo "$out" | field per_session_kib) served=$(echo "$out" | field served)" ;;
  esac
}

declare -A what=(
  [a]="1 flow, 1 in flight, 64 B: p50 round trip (us)"
  [b]="1 flow, 32 in flight, 64 B: datagrams/s"
  [c]="64 flows, 8 in flight, 64 B: datagrams/s"
  [d]="64 flows, 8 in flight, 1400 B: datagrams/s"
  [e]="1000 flows, 2 in flight, 64 B: datagrams/s"
  [f]="5000 new sessions, 256 at a time: sessions/s"
  [g]="10,000 idle sessions: resident KiB per session"
  [h]="3/4 of the hard descriptor limit in sessions: KiB per session"
)
printf '%-4s %-50s %12s %12s %7s  %s\n' case what direct ferngate ratio notes
for c in $cases; do
  declare -a d=() f=()
  notes=
  for _ in $(seq "$runs"); do
    r=$(run_once "$c" direct); d+=("${r%% *}")
    r=$(run_once "$c" ferngate); f+=("${r%% *}"); notes=${r#* }
  done
  dm=$(printf '%s\n' "${d[@]}" | median); fm=$(printf '%s\n' "${f[@]}" | median)
  ratio=$(awk -v d="$dm" -v f="$fm" 'BEGIN {if (d == "-" || d == 0) print "-"; else printf "%.2f", f / d}')
  printf '%-4s %-50s %12s %12s %7s  %s\n' "$c" "${what[$c]}" "$dm" "$fm" "$ratio" "$notes"
done
