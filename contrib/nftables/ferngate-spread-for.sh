#!/bin/sh
# Prints the ruleset of ferngate-spread.nft for N relays on ports FIRST,
# FIRST+1, ... FIRST+N-1 behind public port PUBLIC: the hash's modulus in
# the spread rule, the map from hash value to relay port, and the relay
# ports that the loop guard covers.
#
#   ferngate-spread-for.sh N [PUBLIC [FIRST]]     (defaults: 5353, 5301)
#   ferngate-spread-for.sh 8 | nft -c -f -        checks it against the kernel
set -eu
n=${1:?usage: ferngate-spread-for.sh N [PUBLIC [FIRST]]}
public=${2:-5353}
first=${3:-5301}
case $n in '' | *[!0-9]* | 0) echo "N must be a number of relays, 1 or more" >&2; exit 2 ;; esac
map= ports=
i=0
while [ "$i" -lt "$n" ]; do
  sep=$([ "$i" -gt 0 ] && echo ", " || true)
  map="$map$sep$i : $((first + i))"
  ports="$ports$sep$((first + i))"
  i=$((i + 1))
done
sed -e "s/^define public_port = 5353\$/define public_port = $public/" \
    -e "s/^define relay_ports = { 5301, 5302, 5303, 5304 }\$/define relay_ports = { $ports }/" \
    -e "s/ mod 4 / mod $n /" \
    -e "s/map { 0 : 5301, 1 : 5302, 2 : 5303, 3 : 5304 }/map { $map }/" \
    "$(dirname "$0")/ferngate-spread.nft"
