#!/usr/bin/env bash
# One client floods the relay while 16 others ping it, each with one
# datagram in flight: what the pingers lose, how many of them lose any, and
# their p50 round trip, directly, through ferngate, and through an earlier
# build. The kernel spreads clients over the relay's shards, so the pingers
# that share the flooder's shard may lose; the rest must not. Loopback only.
#
#   bench/flood.sh [BUILD_DIR]             (default build/default)
#   FERNGATE_BASELINE=OLD/cmd/http/ferngate SECONDS_PER_RUN=5 bench/flood.sh
set -euo pipefail
build=${1:-build/default}
secs=${SECONDS_PER_RUN:-5}
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
relay_bin=$build/cmd/http/ferngate
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
echo_addr=127.0.0.1:19111
relay_addr=127.0.0.1:19110
"$echo_bin" "$echo_addr" 4 >/dev/null &
pids+=($!)
for _ in $(seq 100); do bound "${echo_addr##*:}" && break; sleep 0.02; done

printf '%-10s %12s %10s %14s %10s\n' path flood/s loss lossy_pingers p50_us
for path in direct ferngate ${FERNGATE_BASELINE:+baseline}; do
  target=$echo_addr relay_pid=
  bin=$relay_bin; [ "$path" = baseline ] && bin=$FERNGATE_BASELINE
  if [ "$path" != direct ]; then
    env FERNGATE_TARGET="$echo_addr" FERNGATE_PORT="$relay_addr" "$bin" 2>/dev/null &
    relay_pid=$!; pids+=("$relay_pid")
    for _ in $(seq 100); do bound "${relay_addr##*:}" && break; sleep 0.02; done
    target=$relay_addr
  fi
  "$load_bin" flood "$target" --seconds "$((secs + 1))" --bind 127.0.0.3:30000 >"$scratch/flood" &
  flood_pid=$!; pids+=("$flood_pid")
  out=$("$load_bin" flows "$target" --flows 16 --window 1 --size 64 --seconds "$secs" --warmup 1 \
        --timeout-ms 500 --bind 127.0.0.2:20000 || true)
  wait "$flood_pid" || true
  [ -n "$relay_pid" ] && { kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; }
  printf '%-10s %12s %10s %14s %10s\n' "$path" "$(field rate <"$scratch/flood")" \
    "$(echo "$out" | field loss)" "$(echo "$out" | field flows_lossy)/16" "$(echo "$out" | field p50_us)"
done
