#!/bin/sh
# The return route that FERNGATE_CLIENT_ADDRESS=transparent needs on the
# relay's host. Each session's socket sends from its client's own address
# and port, so the target answers to the client's address. This host must
# take those answers for itself and hand them to the session's socket,
# not forward them: nftables marks every UDP datagram for which a
# transparent socket of this host exists (socket transparent 1), and a rule
# sends marked datagrams to a table whose one route delivers everything
# locally. Datagrams that no session waits for are routed as before.
#
#   route.sh up      installs the rule, the table and the nftables mark
#   route.sh down    removes them
#
# MARK and TABLE choose the firewall mark and the routing table (0x1 and
# 100 by default) where those are taken. The target must route the
# clients' addresses back through this host (its default route, or a
# route for the clients' networks). Run it as root, at boot before the
# relay starts (a unit's ExecStartPre=+, or the network's own set-up).
set -eu
mark=${MARK:-0x1}
table=${TABLE:-100}
families="-4"
[ -e /proc/net/if_inet6 ] && families="-4 -6"

down() {
  for f in $families; do
    while ip "$f" rule del fwmark "$mark" lookup "$table" 2>/dev/null; do :; done
    ip "$f" route flush table "$table" 2>/dev/null || true
  done
  nft delete table inet ferngate_transparent 2>/dev/null || true
}

case "${1:-}" in
up)
  down
  for f in $families; do
    ip "$f" rule add fwmark "$mark" lookup "$table"
  done
  ip -4 route add local 0.0.0.0/0 dev lo table "$table"
  case "$families" in *-6*) ip -6 route add local ::/0 dev lo table "$table" ;; esac
  nft -f - <<RULES
table inet ferngate_transparent {
  chain divert {
    type filter hook prerouting priority mangle; policy accept;
    meta l4proto udp socket transparent 1 meta mark set $mark
  }
}
RULES
  ;;
down) down ;;
*)
  echo "usage: $0 up|down" >&2
  exit 2
  ;;
esac
