#!/usr/bin/env bash
# The relay between hosts: clients (C), the relay's host (R) and the target's
# (T), each a network namespace, C and T joined to R by veth pairs, transmit
# checksum offload off on C's and T's ends (every receiver verifies a full
# checksum, as off a wire), static neighbours, forwarding on in R, and RPS
# on every receiving veth so that each host's receive work runs on CPUs of
# its own. R gets RELAY_CPUS CPUs (1): its relay is pinned there, and so is
# its receive work; C and T get four each beyond them. Compares, on the same
# hosts in one run:
#   router    C sends to T itself, R forwards (the limit: R's least work)
#   dnat      nftables DNAT in R's prerouting, conntrack carrying the answers
#   sockets   ferngate in R, every datagram through its sockets
#   fastpath  ferngate in R with its fast path on both veths
#   baseline  FERNGATE_BASELINE's relay, with its fast path where FASTPATH=all
# Cases as bench/run.sh names them: a (ping-pong p50), b (1 flow x 32),
# c (64 x 8), d (64 x 8 of 1,400 bytes), e (1,000 x 2), f (new sessions a
# second). For b-e: the rate, the share the kernel carried of the client's
# datagrams (fast path columns), and R's CPU per datagram, softirq included
# (busy time of R's CPUs over the run, against the datagrams both ways).
#
#   RELAY_CPUS=4 CASES="c e" bench/hosts.sh [BUILD_DIR]
#   FERNGATE_BASELINE=OLD/cmd/http/ferngate FASTPATH=all bench/hosts.sh
#   BPF_STATS=1 bench/hosts.sh
#       also gives the program's own time a run (kernel.bpf_stats_enabled,
#       set for the script's run and restored), the fast path columns' ns=
# Needs root, iproute2, ethtool and nft, and 9 CPUs beside RELAY_CPUS' own.
# Every run is bounded; the namespaces are removed at the end.
set -euo pipefail
build=${1:-build/default}
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-4}
cases=${CASES:-a b c d e f}
paths=${PATHS:-router dnat sockets fastpath}
[ -n "${FERNGATE_BASELINE:-}" ] && paths="$paths baseline"
relay_n=${RELAY_CPUS:-1}
load_bin=$build/bench/ferngate-load
echo_bin=$build/bench/ferngate-echo
relay_bin=$build/cmd/http/ferngate
for b in "$load_bin" "$echo_bin" "$relay_bin" ${FERNGATE_BASELINE:+"$FERNGATE_BASELINE"}; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (namespaces, the fast path)" >&2; exit 1; }
for c in ip ethtool nft; do command -v $c >/dev/null || { echo "needs $c" >&2; exit 1; }; done
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cpus=($(first_cpus $((relay_n + 8)) | tr ',' ' '))
[ "${#cpus[@]}" -ge $((relay_n + 8)) ] || { echo "needs $((relay_n + 8)) CPUs" >&2; exit 1; }
relay_cpus=$(echo "${cpus[@]:0:relay_n}" | tr ' ' ',')
client_cpus=$(echo "${cpus[@]:relay_n:4}" | tr ' ' ',')
target_cpus=$(echo "${cpus[@]:relay_n+4:4}" | tr ' ' ',')
mask() { local m=0; for c in ${1//,/ }; do m=$((m | 1 << c)); done; printf '%x' $m; }

tag=fgh$$
C=${tag}c R=${tag}r T=${tag}t
teardown() { for n in $C $R $T; do ip netns del $n 2>/dev/null || true; done; cleanup; }
trap teardown EXIT
for n in $C $R $T; do ip netns add $n; ip -n $n link set lo up; done
ip link add r0 netns $R type veth peer name c0 netns $C
ip link add r1 netns $R type veth peer name t0 netns $T
ip -n $C addr add 10.207.0.2/24 dev c0
ip -n $R addr add 10.207.0.1/24 dev r0
ip -n $R addr add 10.208.0.1/24 dev r1
ip -n $T addr add 10.208.0.2/24 dev t0
for p in "$C c0" "$R r0" "$R r1" "$T t0"; do set -- $p; ip -n $1 link set $2 up; done
ip -n $C route add default via 10.207.0.1
ip -n $T route add default via 10.208.0.1
ip netns exec $R sysctl -q -w net.ipv4.ip_forward=1
ip netns exec $C ethtool -K c0 tx off >/dev/null
ip netns exec $T ethtool -K t0 tx off >/dev/null
mac() { ip -n $1 -o link show dev $2 | sed 's/.*link\/ether \([^ ]*\).*/\1/'; }
ip -n $C neigh replace 10.207.0.1 lladdr "$(mac $R r0)" dev c0
ip -n $R neigh replace 10.207.0.2 lladdr "$(mac $C c0)" dev r0
ip -n $R neigh replace 10.208.0.2 lladdr "$(mac $T t0)" dev r1
ip -n $T neigh replace 10.208.0.1 lladdr "$(mac $R r1)" dev t0
ip netns exec $C sh -c "echo $(mask "$client_cpus") > /sys/class/net/c0/queues/rx-0/rps_cpus"
ip netns exec $R sh -c "echo $(mask "$relay_cpus") > /sys/class/net/r0/queues/rx-0/rps_cpus; echo $(mask "$relay_cpus") > /sys/class/net/r1/queues/rx-0/rps_cpus"
ip netns exec $T sh -c "echo $(mask "$target_cpus") > /sys/class/net/t0/queues/rx-0/rps_cpus"
for p in "$C c0" "$R r0" "$R r1" "$T t0"; do
  set -- $p
  for _ in $(seq 200); do ip -n $1 -o link show dev $2 | grep -q 'state UP' && break; sleep 0.05; done
done
ip netns exec $R nft -f - <<NFT
table ip ferngate_hosts {
  chain pre {
    type nat hook prerouting priority -100;
    ip daddr 10.207.0.1 udp dport 19103 dnat to 10.208.0.2:19101
  }
}
NFT

if [ -n "${BPF_STATS:-}" ]; then
  command -v bpftool >/dev/null || { echo "BPF_STATS=1 needs bpftool" >&2; exit 1; }
  stats_before=$(sysctl -n kernel.bpf_stats_enabled)
  sysctl -q -w kernel.bpf_stats_enabled=1
  teardown() {
    sysctl -q -w kernel.bpf_stats_enabled="$stats_before"
    for n in $C $R $T; do ip netns del $n 2>/dev/null || true; done
    cleanup
  }
fi
ip netns exec $T taskset -c "$target_cpus" "$echo_bin" 10.208.0.2:19101 4 >/dev/null &
pids+=($!)
mkdir -p "$scratch/pins"
relay_pid=
start_relay() {  # BIN FAST
  local env=(FERNGATE_TARGET=10.208.0.2:19101 FERNGATE_PORT=10.207.0.1:19100
             FERNGATE_METRICS=127.0.0.1:19200 FERNGATE_FASTPATH_PINS="$scratch/pins")
  [ -n "$2" ] && env+=(FERNGATE_FASTPATH=r0,r1)
  forget_ports
  ip netns exec $R env -i "${env[@]}" taskset -c "$relay_cpus" "$1" 2>"$scratch/relay.log" &
  relay_pid=$!
  for _ in $(seq 200); do
    ip netns exec $R grep -q ":4A8C " /proc/net/udp 2>/dev/null && break
    sleep 0.02
  done
  sleep 0.2
}
stop_relay() { kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; relay_pid=; }
metric() { ip netns exec $R bash -c "exec 3<>/dev/tcp/127.0.0.1/19200; printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3; cat <&3" 2>/dev/null | awk -v m="$1" '$1 == m {print $2}'; }
# Busy jiffies of R's CPUs (user, nice, system, irq, softirq).
busy() { awk -v list=",$relay_cpus," '$1 ~ /^cpu[0-9]/ { c = substr($1, 4); if (index(list, "," c ",")) s += $2 + $3 + $4 + $7 + $8 } END {print s}' /proc/stat; }
up_total='ferngate_datagrams_total{direction="client_to_target"}'
up_kernel='ferngate_kernel_datagrams_total{direction="client_to_target"}'

run_once() {  # CASE PATH
  local case=$1 path=$2 target=10.208.0.2:19101 bin= fast= out
  case $path in
    dnat) target=10.207.0.1:19103 ;;
    sockets) bin=$relay_bin ;;
    fastpath) bin=$relay_bin fast=1 ;;
    baseline) bin=$FERNGATE_BASELINE; [ "${FASTPATH:-}" = all ] && fast=1 ;;
  esac
  [ -n "$bin" ] && { start_relay "$bin" "$fast"; target=10.207.0.1:19100; }
  local load=(ip netns exec $C taskset -c "$client_cpus" "$load_bin")
  local flows=(--seconds "$secs" --warmup 1)
  local b0 b1 u0=0 k0=0 u1=0 k1=0
  b0=$(busy)
  case $case in
    a) out=$("${load[@]}" flows "$target" --flows 1 --window 1 --size 64 "${flows[@]}") ;;
    b) out=$("${load[@]}" flows "$target" --flows 1 --window 32 --size 64 "${flows[@]}") ;;
    c) out=$("${load[@]}" flows "$target" --flows 64 --window 8 --size 64 "${flows[@]}") ;;
    d) out=$("${load[@]}" flows "$target" --flows 64 --window 8 --size 1400 "${flows[@]}") ;;
    e) out=$("${load[@]}" flows "$target" --flows 1000 --window 2 --size 64 "${flows[@]}") ;;
    f) out=$("${load[@]}" setup "$target" --sessions 5000 --concurrency 256 --bind 10.207.0.2:12000) ;;
  esac
  b1=$(busy)
  local prog=
  if [ -n "$bin" ] && [ -n "$fast" ]; then
    u1=$(metric "$up_total"); k1=$(metric "$up_kernel")
    if [ -n "${BPF_STATS:-}" ]; then
      prog=$(bpftool prog show name fg_ingress 2>/dev/null |
        sed -n 's/.*run_time_ns \([0-9]*\) run_cnt \([0-9]*\).*/\1 \2/p' |
        awk '$2 > 0 {printf " prog_ns=%.0f", $1 / $2}')
    fi
  fi
  [ -n "$bin" ] && stop_relay
  local hz; hz=$(getconf CLK_TCK)
  case $case in
    a) echo "$(echo "$out" | field p50_us)" ;;
    f) echo "$(echo "$out" | field sessions_per_s)" ;;
    *)
      local echoed rate
      echoed=$(echo "$out" | field echoed); rate=$(echo "$out" | field rate)
      # The whole run's busy time (warm-up included) against its datagrams
      # both ways, scaled to the measured part.
      local cpu_ns; cpu_ns=$(awk -v b=$((b1 - b0)) -v hz="$hz" -v s="$secs" -v e="$echoed" 'BEGIN {printf "%.0f", e ? b / hz * 1e9 * s / (s + 1) / (2 * e) : 0}')
      local share=
      [ -n "$fast" ] && share=" carried=$(awk -v u="$u1" -v k="$k1" 'BEGIN {printf "%.3f", u ? k / u : 0}')"
      echo "$rate ns_per_dgram=$cpu_ns$share$prog"
      ;;
  esac
}

printf '# R: CPU %s; C: %s; T: %s; %s runs of %s s, medians\n' "$relay_cpus" "$client_cpus" "$target_cpus" "$runs" "$secs"
printf '%-5s' case; for p in $paths; do printf ' | %-36s' "$p"; done; echo
for case in $cases; do
  printf '%-5s' "$case"
  for p in $paths; do
    results=()
    for _ in $(seq "$runs"); do results+=("$(run_once "$case" "$p")"); done
    # The median by the first figure, with what came beside it.
    best=$(printf '%s\n' "${results[@]}" | sort -g -k1,1 | sed -n "$(( (runs + 1) / 2 ))p")
    printf ' | %-36s' "$best"
  done
  echo
done
