#!/usr/bin/env bash
# One client behind a link this host shapes to 1 Mbit/s asks for 5,000
# answers of 1,400 bytes a second while 8 others ping the relay, one datagram
# in flight each: what each pinger loses, and what the slow client's shard's
# listening socket holds in its send queue. The relay runs in namespace R
# on FLOOD_CPUS CPUs (4), so as 4 shards, the clients in namespace C; the
# slow link is R's r1, shaped by QDISC (a tbf queue of 16 MB, as a shaper
# with a deep queue holds it; try "tbf rate 1mbit burst 4kb limit 1mb"). Needs
# root and iproute2.
#
#   bench/slow_link.sh [BUILD_DIR]         (default build/default)
#   QDISC="tbf rate 1mbit burst 4kb limit 1mb" bench/slow_link.sh
set -euo pipefail
build=${1:-build/default}
secs=${SECONDS_PER_RUN:-5}
qdisc=${QDISC:-tbf rate 1mbit burst 4kb limit 16mb}
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
relay_bin=$build/cmd/http/ferngate
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
R=fgsl-r-$$ C=fgsl-c-$$
trap 'cleanup; ip netns del "$R" 2>/dev/null || true; ip netns del "$C" 2>/dev/null || true' EXIT
ip netns add "$R"; ip netns add "$C"
ip link add r0 netns "$R" type veth peer name c0 netns "$C"
ip link add r1 netns "$R" type veth peer name s0 netns "$C"
ip -n "$R" link set lo up; ip -n "$C" link set lo up
ip -n "$R" addr add 10.201.0.1/24 dev r0; ip -n "$R" link set r0 up
ip -n "$R" addr add 10.202.0.1/24 dev r1; ip -n "$R" link set r1 up
ip -n "$C" addr add 10.201.0.2/24 dev c0; ip -n "$C" link set c0 up
ip -n "$C" addr add 10.202.0.2/24 dev s0; ip -n "$C" link set s0 up
# shellcheck disable=SC2086
ip netns exec "$R" tc qdisc add dev r1 root $qdisc
relay_cpus=$(first_cpus "${FLOOD_CPUS:-4}")
ip netns exec "$R" "$echo_bin" 127.0.0.1:9 2 >/dev/null &
pids+=($!)
ip netns exec "$R" taskset -c "$relay_cpus" env FERNGATE_TARGET=127.0.0.1:9 FERNGATE_PORT=:5400 \
  FERNGATE_METRICS=127.0.0.1:5401 "$relay_bin" 2>"$scratch/relay.log" &
relay_pid=$!; pids+=("$relay_pid")
sleep 0.5
# The slow client: 5,000 requests of 1,400 bytes a second, for the run.
ip netns exec "$C" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.202.0.2", 0)); s.setblocking(False)
end = time.monotonic() + float(sys.argv[1]); n = 0; start = time.monotonic()
while time.monotonic() < end:
    s.sendto(b"r" * 1400, ("10.202.0.1", 5400)); n += 1
    while True:
        try: s.recv(2048)
        except BlockingIOError: break
    time.sleep(max(0, start + n / 5000 - time.monotonic()))
' "$((secs + 2))" &
slow_pid=$!; pids+=("$slow_pid")
sleep 1
# The most any listening socket of the relay holds unsent (its wmem), sampled.
(while kill -0 "$slow_pid" 2>/dev/null; do
   ip netns exec "$R" ss -uamn "sport = :5400" | sed -n 's/.*,t\([0-9]*\),.*/\1/p' | sort -n | tail -n 1
   sleep 0.2
 done | sort -n | tail -n 1 >"$scratch/held") &
pids+=($!)
ip netns exec "$C" "$load_bin" flows 10.201.0.1:5400 --flows 8 --window 1 --size 64 --seconds "$secs" \
  --warmup 0.5 --timeout-ms 500 --bind 10.201.0.2:20000 --per-flow 1 >"$scratch/pings" || true
wait "$slow_pid" || true
sleep 0.3
echo "qdisc on the slow link: $qdisc"
echo "pingers: $(head -n 1 "$scratch/pings" | tr ' ' '\n' | grep -E '^(loss|flows_lossy)=' | paste -sd' ')"
grep '^flow=' "$scratch/pings" | awk '{print "  " $0}'
echo "most a listening socket held unsent: $(cat "$scratch/held" 2>/dev/null || echo -) bytes"
echo "relay: $(ip netns exec "$R" python3 -c '
import urllib.request
for l in urllib.request.urlopen("http://127.0.0.1:5401/metrics").read().decode().splitlines():
    if l.startswith("ferngate_datagrams_dropped_total") and not l.endswith(" 0"):
        print(l.split("reason=")[1].replace("\"}", "=").replace("\"", ""), end=" ")
')"
