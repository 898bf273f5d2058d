#!/usr/bin/env bash
# Cases c (64 flows, 8 in flight, 64 B) and f (5,000 new sessions, 256 at a
# time) of bench/run.sh through the relay with each FERNGATE_CLIENT_ADDRESS
# (unset, proxy-v2, transparent), in the same run and over the same path:
# clients in namespace C, the relay in R, the echo target in T, joined by
# veth pairs, R routing the answers to the clients' addresses to its own
# sockets (contrib/transparent/route.sh) for the transparent mode. The echo
# target strips the PROXY headers, as a target that reads them does. Each
# figure is the median of RUNS runs (3) of SECONDS_PER_RUN (4) seconds, with
# the relay's CPU per datagram for c. Needs root, iproute2 and nftables.
#
#   bench/client_address.sh [BUILD_DIR]        (default build/default)
#   FERNGATE_BASELINE=OLD/cmd/http/ferngate bench/client_address.sh
#       also runs an earlier build, with the setting unset, as a last row.
set -euo pipefail
build=${1:-build/default}
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-4}
echo_bin=$build/bench/ferngate-echo
load_bin=$build/bench/ferngate-load
relay_bin=$build/cmd/http/ferngate
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$src/bench/common.sh"
C=fgca-c-$$ R=fgca-r-$$ T=fgca-t-$$
trap 'cleanup; for n in "$C" "$R" "$T"; do ip netns del "$n" 2>/dev/null || true; done' EXIT
for n in "$C" "$R" "$T"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add r0 netns "$R" type veth peer name c0 netns "$C"
ip link add r1 netns "$R" type veth peer name t0 netns "$T"
ip -n "$C" addr add 10.205.0.2/24 dev c0; ip -n "$C" link set c0 up
ip -n "$C" route add default via 10.205.0.1
ip -n "$R" addr add 10.205.0.1/24 dev r0; ip -n "$R" link set r0 up
ip -n "$R" addr add 10.206.0.1/24 dev r1; ip -n "$R" link set r1 up
ip -n "$T" addr add 10.206.0.2/24 dev t0; ip -n "$T" link set t0 up
ip -n "$T" route add default via 10.206.0.1
ip netns exec "$R" "$src/contrib/transparent/route.sh" up
ip netns exec "$T" "$echo_bin" 10.206.0.2:9 4 --proxy-v2 >/dev/null &
pids+=($!)
hz=$(getconf CLK_TCK)
relay_addr=10.205.0.1:5300

# One run of case $1 through relay binary $2 with the setting $3.
run_once() {
  local case=$1 bin=$2 shown=$3 relay_pid out t0 t1
  ip netns exec "$R" env FERNGATE_TARGET=10.206.0.2:9 FERNGATE_PORT=:5300 \
    ${shown:+FERNGATE_CLIENT_ADDRESS=$shown} "$bin" 2>>"$scratch/relay.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  sleep 0.3
  kill -0 "$relay_pid" || { echo "the relay did not start: $(tail -n 1 "$scratch/relay.log")" >&2; exit 1; }
  t0=$(awk '{print $14 + $15}' "/proc/$relay_pid/stat")
  case $case in
    c) out=$(ip netns exec "$C" "$load_bin" flows "$relay_addr" --flows 64 --window 8 --size 64 \
           --seconds "$secs" --warmup 1 --bind 10.205.0.2:12000)
       t1=$(awk '{print $14 + $15}' "/proc/$relay_pid/stat")
       echo "$(echo "$out" | field rate) $(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$secs" -v e="$(echo "$out" | field echoed)" \
         'BEGIN {printf "%.1f", e ? t / hz * 1e6 * s / (s + 1) / e : 0}')" ;;
    f) out=$(ip netns exec "$C" "$load_bin" setup "$relay_addr" --sessions 5000 --concurrency 256 \
           --bind 10.205.0.2:20000)
       echo "$(echo "$out" | field sessions_per_s) -" ;;
  esac
  kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
}

rows=("unset:$relay_bin:" "proxy-v2:$relay_bin:proxy-v2" "transparent:$relay_bin:transparent")
[ -n "${FERNGATE_BASELINE:-}" ] && rows+=("baseline:$FERNGATE_BASELINE:")
printf '%-12s %14s %16s %14s\n' setting "c datagrams/s" "c us/datagram" "f sessions/s"
for row in "${rows[@]}"; do
  IFS=: read -r name bin shown <<<"$row"
  rates=() cpus=() setups=()
  for _ in $(seq "$runs"); do
    read -r r u <<<"$(run_once c "$bin" "$shown")"; rates+=("$r"); cpus+=("$u")
    read -r r _ <<<"$(run_once f "$bin" "$shown")"; setups+=("$r")
  done
  printf '%-12s %14s %16s %14s\n' "$name" "$(printf '%s\n' "${rates[@]}" | median)" \
    "$(printf '%s\n' "${cpus[@]}" | median)" "$(printf '%s\n' "${setups[@]}" | median)"
done
