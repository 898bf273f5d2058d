#!/bin/sh
# The README's recipe for N relays behind one public port, applied to the
# shipped ruleset for N in 2, 4, 8 and 16: each result sets the hash's
# modulus in the spread rule, maps every hash value to its relay, covers
# every relay port in the loop guard, and loads (nft -c, in a network
# namespace of its own, so nothing is committed anywhere).
#
#   check_ruleset.sh SOURCE_DIR
# Exits 77 (skipped) without root, nft or a namespace to check in.
set -eu
src=${1:?usage: check_ruleset.sh SOURCE_DIR}
spread="$src/contrib/nftables/ferngate-spread-for.sh"
command -v nft >/dev/null || { echo "skipped: nft is not installed (Debian's nftables)"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: nft -c needs root"; exit 77; }
# A container may give a namespace but not CAP_NET_ADMIN in it.
unshare -n nft list ruleset >/dev/null 2>&1 ||
  { echo "skipped: no network namespace whose nftables this may read (CAP_NET_ADMIN)"; exit 77; }
fail=0
for n in 2 4 8 16; do
  rules=$("$spread" "$n")
  last=$((5300 + n))
  ports=$(seq -s ', ' 5301 "$last")
  map=$(seq 0 $((n - 1)) | awk '{printf "%s%d : %d", (NR > 1 ? ", " : ""), $1, 5301 + $1}')
  check() {  # what, count wanted, fixed text
    got=$(printf '%s\n' "$rules" | grep -cF -- "$3" || true)
    [ "$got" -eq "$2" ] || { echo "N=$n: $1: found $got times, wanted $2"; fail=1; }
  }
  check "the modulus" 1 "symhash mod $n map"
  check "the map" 1 "map { $map }"
  check "the loop guard's ports" 1 "define relay_ports = { $ports }"
  check "the public port" 1 "define public_port = 5353"
  if ! printf '%s\n' "$rules" | unshare -n nft -c -f -; then
    echo "N=$n: nft -c refused the ruleset"
    fail=1
  fi
done
[ "$fail" -eq 0 ] && echo "ruleset recipe: N = 2, 4, 8, 16 load and cover every relay port"
exit "$fail"
