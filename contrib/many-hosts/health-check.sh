#!/usr/bin/env bash
# Keeps a Linux router's balancing of one relay service address to the relay
# hosts whose GET /health answers 200, checking them all every INTERVAL
# seconds (0.1). The relay hosts serve their counts and health on
# FERNGATE_METRICS (HEALTH_PORT, 7353).
#
#   health-check.sh nexthop GROUP VIP ID:ADDR:DEV ...
#     A resilient next-hop group GROUP for the route to VIP/32, one next hop
#     ID via ADDR on DEV for each host. Hosts that fail the check leave the
#     group and their clients move to the others, the other hosts' clients
#     staying where they are; a host that passes again comes back, getting
#     only new clients. The kernel deletes a next hop whose device goes
#     down, and does not bring it back: this adds it again once the device
#     is up.
#   health-check.sh dnat VIP:PORT ID:ADDR:DEV ...
#     nftables DNAT of VIP:PORT, spread over the healthy hosts by a hash of
#     the client's address and port, connection tracking keeping each flow
#     on its host. A draining host (503, "draining") only stops getting new
#     clients: its flows stay with it until it ends. A failed host's flows
#     are deleted from the connection table (conntrack(8)), so that its
#     clients are hashed to the others at once instead of black-holed.
#
# ONCE=1 checks and applies one round and exits. When no host passes, the
# balancing stays as it was: withdrawing every host helps no client. Each
# change is one line on standard output. Run it as root on the router.
set -euo pipefail
interval=${INTERVAL:-0.1}
port=${HEALTH_PORT:-7353}
mode=${1:?usage: health-check.sh nexthop GROUP VIP ID:ADDR:DEV ... | dnat VIP:PORT ID:ADDR:DEV ...}
shift
case $mode in
  nexthop) group=$1 vip=$2; shift 2 ;;
  dnat) service=$1; shift ;;
  *) echo "health-check.sh: no mode $mode" >&2; exit 2 ;;
esac
hosts=("$@")
# The spread's hash key (HASH_KEY), the same at every rebuild: the same
# hosts then get every client where it went before.
hash_key=${HASH_KEY:-0x2f6b9d41}

# One host's state: up (200), draining (503 that says so) or down.
check() {
  local status
  status=$(timeout 0.5 bash -c 'exec 3<>"/dev/tcp/$0/$1" && printf "GET /health HTTP/1.0\r\n\r\n" >&3 && cat <&3' "$1" "$port" 2>/dev/null | tr -d '\r' || true)
  case $status in
    "HTTP/1."?" 200"*) echo up ;;
    "HTTP/1."?" 503"*draining*) echo draining ;;
    *) echo down ;;
  esac
}

applied=""
declare -A was=()
apply_nexthop() {
  local members=() h id addr dev
  for h in "${hosts[@]}"; do
    IFS=: read -r id addr dev <<<"$h"
    [ "${state[$id]}" = up ] || continue
    if ! ip nexthop get id "$id" >/dev/null 2>&1; then
      # Deleted by the kernel when its device went down: back once it is up.
      ip link show dev "$dev" up 2>/dev/null | grep -q . || continue
      ip nexthop add id "$id" via "$addr" dev "$dev" || continue
    fi
    members+=("$id")
  done
  [ "${#members[@]}" -gt 0 ] || return 0
  local want current
  want=$(IFS=/; echo "${members[*]}")
  current=$(ip nexthop get id "$group" 2>/dev/null | sed -n 's/.* group \([0-9/]*\) .*/\1/p' || true)
  [ "$want" = "$current" ] && return 0
  # A next hop can vanish between the check and here (its device went
  # down): the next round tries again.
  ip nexthop replace id "$group" group "$want" type resilient buckets 256 idle_timer 1 \
    unbalanced_timer 0 || return 0
  ip route replace "$vip/32" nhid "$group" || return 0
  echo "$(date +%T.%N | cut -c1-12) group $group: $want"
}

apply_dnat() {
  local serving=() h id addr dev
  for h in "${hosts[@]}"; do
    IFS=: read -r id addr dev <<<"$h"
    [ "${state[$id]}" = up ] && serving+=("$addr")
    # A host that failed takes its flows with it: deleted, they are hashed
    # anew. A draining one keeps them.
    if [ "${state[$id]}" = down ] && [ "${was[$id]:-}" != down ]; then
      conntrack -D -p udp --reply-src "$addr" >/dev/null 2>&1 || true
    fi
  done
  [ "${#serving[@]}" -gt 0 ] || return 0
  local want
  want=$(IFS=,; echo "${serving[*]}")
  [ "$want" = "$applied" ] && return 0
  # Each client (source address and port) hashes to a slot below the
  # count of serving hosts, and slot i goes to the i-th of them.
  local host_of_slot="" i=0 a
  for a in "${serving[@]}"; do host_of_slot+="${host_of_slot:+, }$i : $a"; i=$((i + 1)); done
  local address=${service%:*} port=${service##*:} count=${#serving[@]}
  nft -f - <<RULES || return 0
table ip ferngate_spread
delete table ip ferngate_spread
table ip ferngate_spread {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr $address udp dport $port dnat to jhash ip saddr . udp sport mod $count seed $hash_key map { $host_of_slot }
  }
}
RULES
  applied=$want
  echo "$(date +%T.%N | cut -c1-12) dnat ${service}: $want"
}

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
trap 'exit 0' TERM INT
declare -A state=()
while :; do
  declare -A state=()
  for h in "${hosts[@]}"; do
    IFS=: read -r id addr _ <<<"$h"
    check "$addr" >"$results/$id" &
  done
  wait
  for h in "${hosts[@]}"; do
    IFS=: read -r id _ _ <<<"$h"
    state[$id]=$(cat "$results/$id")
  done
  "apply_$mode"
  for id in "${!state[@]}"; do was[$id]=${state[$id]}; done
  [ -n "${ONCE:-}" ] && exit 0
  sleep "$interval"
done
