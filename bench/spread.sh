#!/usr/bin/env bash
# Case c (64 flows, 8 in flight, 64 B) against N relays behind the nftables
# ruleset of contrib/nftables, inside a network namespace of its own, for
# each N in NS (1 2 4 and the number of cores). Rows: the direct path, one
# relay reached directly (no rule), then N relays behind the rule. The
# ratio of "1 behind the rule" to "1 direct" is what the rule and connection
# tracking cost. Each figure is the median of RUNS runs (3) of SECONDS_PER_RUN
# seconds (5). Needs root (or CAP_SYS_ADMIN) and nft.
#
#   bench/spread.sh [BUILD_DIR]
set -euo pipefail
self=$(realpath "$0")  # before the cd: run from anywhere, bench/ included
cd "$(dirname "$self")/.."
build=${1:-build/default}
if [ -z "${FERNGATE_IN_NETNS:-}" ]; then
  command -v nft >/dev/null || { echo "nft is not installed (Debian's nftables)" >&2; exit 1; }
  FERNGATE_IN_NETNS=1 exec unshare -n "$self" "$@"
fi
ip link set lo up
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-5}
ns=${NS:-"1 2 4 $(nproc)"}
load=$build/bench/ferngate-load
relay=$build/cmd/http/ferngate
echo_addr=127.0.0.1:5400
public=5300
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$build/bench/ferngate-echo" "$echo_addr" 4 >/dev/null &
pids+=($!)


# The shipped ruleset for N relays on ports 5301...
rules() {
  contrib/nftables/ferngate-spread-for.sh "$1" "$public" 5301
}

relay_pids=()
# Each relay is pinned to a CPU of its own (so it runs one shard), in turn
# over the CPUs this script may use: the rule, not the shards, spreads here.
cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1}'))
start_relays() {
  local n=$1 i
  relay_pids=()
  for ((i = 0; i < n; i++)); do
    FERNGATE_TARGET=$echo_addr FERNGATE_PORT=:$((5301 + i)) \
      taskset -c "${cpus[i % ${#cpus[@]}]}" "$relay" 2>>"$scratch/relay.log" &
    relay_pids+=($!); pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 100); do bound $((5301 + i)) && break; sleep 0.02; done
    bound $((5301 + i)) || { echo "relay on $((5301 + i)) did not start: $(tail -n 1 "$scratch/relay.log")" >&2; exit 1; }
  done
}
stop_relays() { for p in "${relay_pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done; relay_pids=(); }

# One measurement of case c towards TARGET: "rate loss". Every run takes
# client ports of its own: connection tracking keeps the relay it chose for a
# flow, so flows reused from a run with another N would keep their old relay.
next_port=20000
measure() {
  local out
  out=$("$load" flows "$1" --flows 64 --window 8 --size 64 --seconds "$secs" --warmup 1 --bind "127.0.0.2:$next_port")
  next_port=$((next_port + 64))
  echo "$(echo "$out" | field rate) $(echo "$out" | field loss)"
}
row() {  # label, setup command, teardown command, target
  local rates=() losses=() r
  for _ in $(seq "$runs"); do
    $2
    measure "$4" >"$scratch/one"; r=$(cat "$scratch/one"); rates+=("${r% *}"); losses+=("${r#* }")
    $3
  done
  local m; m=$(printf '%s\n' "${rates[@]}" | median)
  printf '%s %s %s\n' "$1" "$m" "$(printf '%s\n' "${losses[@]}" | sort -g | tail -n 1)"
}

results=$scratch/rows
row direct true true "$echo_addr" >>"$results"
row "1 relay direct" "start_relays 1" stop_relays 127.0.0.1:5301 >>"$results"
for n in $ns; do
  nft -f - <<<"$(rules "$n")"
  row "$n behind the rule" "start_relays $n" stop_relays "127.0.0.1:$public" >>"$results"
  nft delete table inet ferngate
done
rate_of() { sed -n "${1}p" "$results" | awk '{print $(NF-1)}'; }
direct=$(rate_of 1)
one=$(rate_of 2)
printf '%-22s %12s %9s %17s %10s\n' relays datagrams/s "x direct" "x 1 relay direct" "worst loss"
while read -r line; do
  rate=$(echo "$line" | awk '{print $(NF-1)}')
  loss=$(echo "$line" | awk '{print $NF}')
  label=$(echo "$line" | awk '{NF -= 2; print}')
  printf '%-22s %12s %9s %17s %10s\n' "$label" "$rate" \
    "$(awk -v r="$rate" -v d="$direct" 'BEGIN {printf "%.2f", r / d}')" \
    "$(awk -v r="$rate" -v d="$one" 'BEGIN {printf "%.2f", r / d}')" "$loss"
done <"$results"
