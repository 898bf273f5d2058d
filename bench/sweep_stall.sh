#!/usr/bin/env bash
# The sweep's cost to established clients: N sessions (19,000) go idle and
# expire in one sweep while one established client keeps a closed loop of
# round trips going through the relay; prints that client's longest gap
# between two answers, its p50 round trip, and the round trips it lost. Runs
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
for b in "$relay_bin" "$echo_bin"; do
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

SESSIONS=$sessions RELAY_PORT=$relay_port python3 - <<'PY'
import os, select, socket, time
n, relay = int(os.environ["SESSIONS"]), ("127.0.0.1", int(os.environ["RELAY_PORT"]))
# The established client, first, so its session is the one that stays.
me = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
me.bind(("127.0.0.3", 0))
me.settimeout(2)
me.sendto(b"hello", relay)
me.recvfrom(64)
idle = []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    s.setblocking(False)
    s.sendto(b"x", relay)
    idle.append(s)
    if i % 500 == 499:  # pacing only: the relay makes the sessions as they come
        time.sleep(0.01)
answered = 0
poller = select.epoll()
for s in idle:
    poller.register(s.fileno(), select.EPOLLIN)
by_fd = {s.fileno(): s for s in idle}
while answered < n:
    events = poller.poll(0.5)
    if not events:
        break
    for fd, _ in events:
        by_fd[fd].recv(64)
        poller.unregister(fd)
        answered += 1
# The idle sessions expire 3 s after their datagram and go at the next sweep:
# keep the round trips going for 6 s, over that sweep.
me.settimeout(0.2)
gaps, rtts, lost, seq = [], [], 0, 0
last = time.monotonic()
end = last + 6
while time.monotonic() < end:
    seq += 1
    payload = str(seq).encode()
    t0 = time.monotonic()
    me.sendto(payload, relay)
    try:
        while me.recv(64) != payload:
            pass
    except socket.timeout:
        lost += 1
        continue
    now = time.monotonic()
    rtts.append(now - t0)
    gaps.append(now - last)
    last = now
rtts.sort()
print(f"sessions={n} answered={answered} round_trips={len(rtts)} lost={lost} "
      f"p50_us={rtts[len(rtts) // 2] * 1e6:.0f} longest_gap_us={max(gaps) * 1e6:.0f}")
PY
grep -v "ferngate initialized" "$scratch/relay.log" | tail -n 3 >&2 || true
