#!/usr/bin/env bash
# One client floods the relay while 16 others ping it, each with one
# datagram in flight: what the pingers lose, and their round trips, with the
# flood and without it, directly, through ferngate, and through an earlier
# build. The relay runs on FLOOD_CPUS CPUs (4), so as 4 shards. The kernel
# spreads clients over the shards, so the pingers that share the flooder's
# shard may lose; those that lose nothing are the other shards' clients, and
# their round trips must stay as they were without the flood. Loopback only.
#
#   bench/flood.sh [BUILD_DIR]             (default build/default)
#   FERNGATE_BASELINE=OLD/cmd/http/ferngate SECONDS_PER_RUN=5 bench/flood.sh
#
# Columns: quiet_p50 is the median of the pingers' own p50 round trips
# without the flood; then, with it, how many pingers lost nothing, the
# median and the worst of their own p50s, the worst over quiet_p50, and the
# pingers' loss overall.
set -euo pipefail
build=${1:-build/default}
secs=${SECONDS_PER_RUN:-5}
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
relay_bin=$build/cmd/http/ferngate
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
echo_addr=127.0.0.1:19111
relay_addr=127.0.0.1:19110
# The relay's CPUs: the first FLOOD_CPUS of those this script may use.
relay_cpus=$(first_cpus "${FLOOD_CPUS:-4}")
"$echo_bin" "$echo_addr" 4 >/dev/null &
pids+=($!)
for _ in $(seq 100); do bound "${echo_addr##*:}" && break; sleep 0.02; done

# The pingers, for `secs` seconds against $1; prints the load tool's lines.
ping() {
  "$load_bin" flows "$1" --flows 16 --window 1 --size 64 --seconds "$secs" --warmup 1 \
    --timeout-ms 500 --bind 127.0.0.2:20000 --per-flow 1 || true
}
p50s() { grep '^flow=' | tr ' ' '\n' | sed -n 's/^p50_us=//p'; }

printf '%-10s %10s %12s %10s %10s %10s %7s %10s\n' path flood/s quiet_p50 lossless \
  p50_median p50_worst ratio loss
for path in direct ferngate ${FERNGATE_BASELINE:+baseline}; do
  target=$echo_addr relay_pid=
  bin=$relay_bin; [ "$path" = baseline ] && bin=$FERNGATE_BASELINE
  if [ "$path" != direct ]; then
    forget_ports
    taskset -c "$relay_cpus" env FERNGATE_TARGET="$echo_addr" FERNGATE_PORT="$relay_addr" \
      "$bin" 2>/dev/null &
    relay_pid=$!; pids+=("$relay_pid")
    for _ in $(seq 100); do bound "${relay_addr##*:}" && break; sleep 0.02; done
    target=$relay_addr
  fi
  quiet=$(ping "$target" | p50s | median)
  "$load_bin" flood "$target" --seconds "$((secs + 1))" --bind 127.0.0.3:30000 >"$scratch/flood" &
  flood_pid=$!; pids+=("$flood_pid")
  ping "$target" >"$scratch/pings"
  wait "$flood_pid" || true
  [ -n "$relay_pid" ] && { kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; }
  grep '^flow=' "$scratch/pings" | grep ' lost=0$' | p50s >"$scratch/lossless" || true
  worst=$(sort -g "$scratch/lossless" | tail -n 1)
  printf '%-10s %10s %12s %10s %10s %10s %7s %10s\n' "$path" "$(field rate <"$scratch/flood")" \
    "$quiet" "$(wc -l <"$scratch/lossless")/16" "$(median <"$scratch/lossless")" "${worst:--}" \
    "$(awk -v w="${worst:-0}" -v q="$quiet" 'BEGIN {if (q > 0) printf "%.2f", w / q; else print "-"}')" \
    "$(head -n 1 "$scratch/pings" | field loss)"
done
