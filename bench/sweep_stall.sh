#!/usr/bin/env bash
# The sweep's cost to established clients: N sessions (19,000) go idle and
# expire in one sweep while one established client keeps a closed loop of
# round trips going through the relay, one at a time; prints that client's
# longest round trip (a stall of the relay shows there), its p50 and p99.9,
# and the round trips it lost. Runs
# the relay with short sweep timings (tests/ferngate_testrelay: a sweep every
# second, idle limit 3 s). Loopback only; bounded; needs a descriptor limit
# above N (root may raise it).
#
#   bench/sweep_stall.sh [BUILD_DIR]        SESSIONS=19000
#   RELAY=OTHER/tests/ferngate_testrelay bench/sweep_stall.sh
#       the same against another build's test relay.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
build=${1:-build/default}
# In a network namespace of its own, where the port range can be widened so
# that N sessions fit (root, or CAP_SYS_ADMIN); elsewhere on the host's.
if [ -z "${FERNGATE_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  FERNGATE_IN_NETNS=1 exec unshare -n "$self" "$@"
fi
if [ -n "${FERNGATE_IN_NETNS:-}" ]; then
  ip link set lo up
  echo "1024 65000" >/proc/sys/net/ipv4/ip_local_port_range
fi
sessions=${SESSIONS:-19000}
relay_bin=${RELAY:-$build/tests/ferngate_testrelay}
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
for b in "$relay_bin" "$echo_bin" "$load_bin"; do
  [ -x "$b" ] || { echo "missing $b: build with 'cmake --workflow --preset default' first" >&2; exit 1; }
done
. "$(dirname "$self")/common.sh"
ulimit -n $((sessions + 1000)) 2>/dev/null || { echo "cannot raise the descriptor limit to $((sessions + 1000))" >&2; exit 1; }

echo_addr=127.0.0.1:19111
relay_port=19110
"$echo_bin" "$echo_addr" 2 >/dev/null &
pids+=($!)
for _ in $(seq 100); do bound "${echo_addr##*:}" && break; sleep 0.02; done
FERNGATE_TARGET=$echo_addr FERNGATE_PORT=127.0.0.1:$relay_port FERNGATE_TEST_SWEEP_MS=1000 \
  FERNGATE_TEST_IDLE_MS=3000 "$relay_bin" 2>"$scratch/relay.log" &
pids+=($!)
for _ in $(seq 100); do bound "$relay_port" && break; sleep 0.02; done
bound "$relay_port" || { echo "the relay did not start: $(tail -n 1 "$scratch/relay.log")" >&2; exit 1; }

# N sessions from 127.0.0.2, answered once and then idle: they expire 3 s
# after their datagram and go at the next sweep, one second apart.
fifo=$scratch/idle.fifo
mkfifo "$fifo"
"$load_bin" idle "127.0.0.1:$relay_port" --sessions "$sessions" --concurrency 256 --hold 10 \
  --bind 127.0.0.2:20000 >"$fifo" &
pids+=($!)
read -r ready <"$fifo"
# One established client from 127.0.0.3, one round trip in flight, for 6 s
# over that sweep: a stall of the relay shows as one long round trip.
out=$("$load_bin" flows "127.0.0.1:$relay_port" --flows 1 --window 1 --size 64 --seconds 6 \
      --warmup 0.2 --timeout-ms 200 --bind 127.0.0.3:30000)
echo "sessions=$sessions idle_answered=$(echo "$ready" | awk '{print $2}') round_trips=$(echo "$out" | field echoed)" \
  "lost=$(echo "$out" | field lost) p50_us=$(echo "$out" | field p50_us) p999_us=$(echo "$out" | field p999_us)" \
  "longest_us=$(echo "$out" | field max_us)"
grep -v "ferngate initialized" "$scratch/relay.log" | tail -n 3 >&2 || true
