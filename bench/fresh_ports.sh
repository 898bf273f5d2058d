#!/usr/bin/env bash
# Case j: clients that take a fresh source port for every request, as
# recursive resolvers do, at a fixed rate for a fixed time, in a network
# namespace of its own whose local port range is small, so that the relay's
# room (one port per session, held 300 to 360 s) fills. Rows: the direct
# path, ferngate, and an earlier build (FERNGATE_BASELINE). Each prints the
# share of requests answered, p50 and p99 round trips, and for ferngate the
# sessions held and reclaimed at the end (from its metrics). Needs root (or
# CAP_SYS_ADMIN) for the namespace.
#
#   bench/fresh_ports.sh [BUILD_DIR]    PORTS=1000 RATE=28 SECONDS_PER_RUN=60
#       RATE defaults to ten times what PORTS sustain (PORTS / 360 s).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
build=${1:-build/default}
if [ -z "${FERNGATE_IN_NETNS:-}" ]; then
  FERNGATE_IN_NETNS=1 exec unshare -n "$self" "$@"
fi
ports=${PORTS:-1000}
rate=${RATE:-$((ports * 10 / 360))}
secs=${SECONDS_PER_RUN:-60}
relay_bin=$build/cmd/http/ferngate
echo_bin=$build/bench/ferngate-echo
for b in "$relay_bin" "$echo_bin" ${FERNGATE_BASELINE:+"$FERNGATE_BASELINE"}; do
  [ -x "$b" ] || { echo "missing $b: build with 'cmake --workflow --preset default' first" >&2; exit 1; }
done
. "$(dirname "$self")/common.sh"
ip link set lo up
echo "40000 $((40000 + ports - 1))" >/proc/sys/net/ipv4/ip_local_port_range

echo_addr=127.0.0.1:19121
"$echo_bin" "$echo_addr" 2 >/dev/null &
pids+=($!)
for _ in $(seq 100); do bound "${echo_addr##*:}" && break; sleep 0.02; done

# Fresh clients (127.0.0.2-254, ports 20000-39999: outside the range) at
# RATE a second for SECS seconds, each waiting up to 2 s for its answer.
fresh() {  # HOST:PORT
  TO=$1 RATE=$rate SECS=$secs python3 - <<'PY'
import os, select, socket, time
host, port = os.environ["TO"].rsplit(":", 1)
to, rate, secs = (host, int(port)), float(os.environ["RATE"]), float(os.environ["SECS"])
poller, pending, rtts = select.epoll(), {}, []
total, i, start = int(rate * secs), 0, time.monotonic()
while i < total or pending:
    now = time.monotonic()
    while i < total and now >= start + i / rate:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.0.0.{2 + i // 20000}", 20000 + i % 20000))
        s.setblocking(False)
        s.sendto(b"fresh %d" % i, to)
        poller.register(s.fileno(), select.EPOLLIN)
        pending[s.fileno()] = (s, now)
        i += 1
    for fd, _ in poller.poll(0.005):
        s, sent = pending.pop(fd)
        s.recv(64)
        rtts.append(time.monotonic() - sent)
        poller.unregister(fd)
        s.close()
    for fd, (s, sent) in list(pending.items()):
        if time.monotonic() - sent > 2:
            poller.unregister(fd)
            s.close()
            del pending[fd]
rtts.sort()
q = lambda p: rtts[min(len(rtts) - 1, int(p * len(rtts)))] * 1e6 if rtts else float("nan")
print(f"answered={100 * len(rtts) / total:.2f}% p50_us={q(0.5):.0f} p99_us={q(0.99):.0f} clients={total}")
PY
}

metric() { sed -n "s/^$1 //p"; }
run_relay() {  # label binary
  local log=$scratch/relay.log
  forget_ports
  env FERNGATE_TARGET=$echo_addr FERNGATE_PORT=127.0.0.1:19120 FERNGATE_METRICS=127.0.0.1:19122 \
    "$2" 2>"$log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do bound 19120 && break; sleep 0.02; done
  local result held=- reclaimed=- text
  result=$(fresh 127.0.0.1:19120)
  # A build without the endpoint just has no figures here.
  if text=$({ exec 3<>/dev/tcp/127.0.0.1/19122 && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 &&
    cat <&3; } 2>/dev/null); then
    held=$(metric ferngate_sessions_active <<<"$text")
    reclaimed=$(metric ferngate_sessions_reclaimed_total <<<"$text")
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-10s %s held=%s reclaimed=%s\n' "$1" "$result" "${held:--}" "${reclaimed:--}"
}

echo "j: $rate fresh-port clients a second for $secs s, $ports local ports (sustained: $((ports / 360))/s)"
printf '%-10s %s\n' direct "$(fresh "$echo_addr")"
run_relay ferngate "$relay_bin"
[ -n "${FERNGATE_BASELINE:-}" ] && run_relay baseline "$FERNGATE_BASELINE"
exit 0
