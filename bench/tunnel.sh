#!/usr/bin/env bash
# One heavy flow: an OpenVPN tunnel (peer to peer, a static key) between two
# network namespaces of this script's own, carrying iperf3 TCP, directly
# and through ferngate (and an earlier build). Prints the tunnel's TCP
# throughput and retransmits, and what the relay counted: datagrams each
# way and each drop counter that moved. Needs root, openvpn and iperf3.
#
#   bench/tunnel.sh [BUILD_DIR]            (default build/default)
#   FERNGATE_BASELINE=OLD/cmd/http/ferngate SECONDS_PER_RUN=10 bench/tunnel.sh
#   RCVBUF=4194304 bench/tunnel.sh
#       gives the server's OpenVPN socket that receive buffer (--rcvbuf):
#       each datagram its queue drops is a TCP retransmit in the tunnel.
#
# The client side (namespace fgt-c, 10.77.1.2) reaches the server side
# (fgt-s, 10.77.2.2) through this host's namespace (10.77.1.1, 10.77.2.1),
# which routes between them; the relay listens on 10.77.1.1:1194.
set -euo pipefail
build=${1:-build/default}
secs=${SECONDS_PER_RUN:-10}
relay_bin=$build/cmd/http/ferngate
for tool in openvpn iperf3 ip; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ns_c=fgt-c-$$ ns_s=fgt-s-$$
cleanup_ns() {
  ip netns del "$ns_c" 2>/dev/null || true
  ip netns del "$ns_s" 2>/dev/null || true
  ip link del fgt-rc 2>/dev/null || true
  ip link del fgt-rs 2>/dev/null || true
}
trap 'cleanup; cleanup_ns' EXIT
ip netns add "$ns_c"; ip netns add "$ns_s"
ip link add fgt-rc type veth peer name c0 netns "$ns_c"
ip link add fgt-rs type veth peer name s0 netns "$ns_s"
ip addr add 10.77.1.1/24 dev fgt-rc; ip link set fgt-rc up
ip addr add 10.77.2.1/24 dev fgt-rs; ip link set fgt-rs up
ip -n "$ns_c" addr add 10.77.1.2/24 dev c0; ip -n "$ns_c" link set c0 up; ip -n "$ns_c" link set lo up
ip -n "$ns_s" addr add 10.77.2.2/24 dev s0; ip -n "$ns_s" link set s0 up; ip -n "$ns_s" link set lo up
ip -n "$ns_c" route add default via 10.77.1.1
ip -n "$ns_s" route add default via 10.77.2.1
forwarding=$(sysctl -n net.ipv4.ip_forward)
trap 'cleanup; cleanup_ns; sysctl -qw net.ipv4.ip_forward=$forwarding' EXIT
sysctl -qw net.ipv4.ip_forward=1
openvpn --genkey secret "$scratch/key" 2>/dev/null
vpn=(openvpn --dev-type tun --proto udp --secret "$scratch/key" --cipher AES-256-CBC
  --auth SHA256 --verb 1 --ping 1 --ping-exit 30)
ip netns exec "$ns_s" "${vpn[@]}" ${RCVBUF:+--rcvbuf "$RCVBUF"} --dev fgts --lport 1194 --ifconfig 10.8.0.1 10.8.0.2 \
  >"$scratch/server.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_s" iperf3 -s >/dev/null 2>&1 &
pids+=($!)

# UDP datagrams the kernel dropped for a full receive queue in a namespace
# (none: this host's own), from /proc/net/snmp.
rcvbuf_errors() {
  ${1:+ip netns exec "$1"} awk '/^Udp:/ {if (!h) {for (i = 1; i <= NF; i++) n[$i] = i; h = 1} else print $n["RcvbufErrors"]}' /proc/net/snmp
}
metrics=10.77.1.1:19130
printf '%-10s %12s %12s  %s\n' path mbit/s retransmits "relay's counts"
for path in direct ferngate ${FERNGATE_BASELINE:+baseline}; do
  remote=10.77.2.2 relay_pid=
  if [ "$path" != direct ]; then
    bin=$relay_bin; [ "$path" = baseline ] && bin=$FERNGATE_BASELINE
    env FERNGATE_TARGET=10.77.2.2:1194 FERNGATE_PORT=10.77.1.1:1194 FERNGATE_METRICS=$metrics \
      "$bin" 2>"$scratch/relay.log" &
    relay_pid=$!; pids+=("$relay_pid")
    for _ in $(seq 100); do bound 1194 && break; sleep 0.02; done
    remote=10.77.1.1
  fi
  ip netns exec "$ns_c" "${vpn[@]}" --dev fgtc --remote "$remote" 1194 --nobind \
    --ifconfig 10.8.0.2 10.8.0.1 >"$scratch/client.log" 2>&1 &
  client_pid=$!; pids+=("$client_pid")
  up=
  for _ in $(seq 200); do
    grep -q "Initialization Sequence Completed" "$scratch/client.log" && { up=1; break; }
    sleep 0.05
  done
  [ -n "$up" ] || { echo "$path: the tunnel did not come up" >&2; tail -n 5 "$scratch/client.log" >&2; exit 1; }
  before="$(rcvbuf_errors "$ns_c") $(rcvbuf_errors "$ns_s") $(rcvbuf_errors)"
  ip netns exec "$ns_c" iperf3 -c 10.8.0.1 -t "$secs" -J >"$scratch/iperf.json" || { cat "$scratch/iperf.json" "$scratch/server.log" >&2; }
  read -r c0 s0 h0 <<<"$before"
  drops="udp_rcvbuf_drops: client=$(($(rcvbuf_errors "$ns_c") - c0)) server=$(($(rcvbuf_errors "$ns_s") - s0)) host=$(($(rcvbuf_errors) - h0))"
  counts=
  if [ -n "$relay_pid" ]; then
    counts=$(exec 3<>"/dev/tcp/${metrics%:*}/${metrics##*:}" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 &&
      cat <&3 | awk '/^ferngate_datagrams_total/ {sub(/.*direction="/, ""); sub(/"}/, ""); printf "%s=%s ", $1, $2}
        /^ferngate_datagrams_dropped_total/ && $2 > 0 {sub(/.*reason="/, ""); sub(/"}/, ""); printf "dropped_%s=%s ", $1, $2}') || counts=?
    kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
  fi
  kill "$client_pid"; wait "$client_pid" 2>/dev/null || true
  python3 - "$scratch/iperf.json" "$path" "$drops $counts" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_sent"]
print("%-10s %12.0f %12d  %s" % (sys.argv[2], r["bits_per_second"] / 1e6, r.get("retransmits", 0), sys.argv[3]))
PY
done
