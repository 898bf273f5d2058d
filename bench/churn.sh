#!/usr/bin/env bash
# Case k: new clients at a high rate, at default sizes (the kernel's local
# port range, a descriptor limit of 20,000), in a network namespace of its
# own: what the room holds when every client is new, and what a flood of
# new sources costs the clients the relay already serves. Rows for
# ferngate and for an earlier build (FERNGATE_BASELINE); bench/churn.py
# says what each load is and prints. Needs root (or CAP_SYS_ADMIN) for the
# namespace.
#
#   bench/churn.sh [BUILD_DIR]
#   LOADS="resolver:2000 flood:1000 fresh-ports:1000 flood:5000" (the default)
#   SECONDS_PER_RUN=70 (the floods; at least 61, so that the clients idle a
#   minute come back; the resolver runs 40 s)
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
build=${1:-build/default}
if [ -z "${FERNGATE_IN_NETNS:-}" ]; then
  FERNGATE_IN_NETNS=1 exec unshare -n "$self" "$@"
fi
loads=${LOADS:-resolver:2000 flood:1000 fresh-ports:1000 flood:5000}
secs=${SECONDS_PER_RUN:-70}
relay_bin=$build/cmd/http/ferngate
for b in "$relay_bin" ${FERNGATE_BASELINE:+"$FERNGATE_BASELINE"}; do
  [ -x "$b" ] || { echo "missing $b: build with 'cmake --workflow --preset default' first" >&2; exit 1; }
done
. "$(dirname "$self")/common.sh"
ip link set lo up
driver=$(dirname "$self")/churn.py

target_addr=127.0.0.1:19131
python3 "$driver" target "$target_addr" &
pids+=($!)
for _ in $(seq 100); do bound "${target_addr##*:}" && break; sleep 0.02; done

metric() { sed -n "s/^$1 //p"; }
run() {  # label binary mode rate
  local log=$scratch/relay.log
  forget_ports
  (
    ulimit -n 20000
    exec env FERNGATE_TARGET=$target_addr FERNGATE_PORT=127.0.0.1:19130 \
      FERNGATE_METRICS=127.0.0.1:19132 "$2" 2>"$log"
  ) &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do bound 19130 && break; sleep 0.02; done
  local run_secs=$secs result text held=- retired=- room=-
  [ "$3" = resolver ] && run_secs=40
  result=$(python3 "$driver" "$3" 127.0.0.1:19130 "$4" "$run_secs")
  if text=$({ exec 3<>/dev/tcp/127.0.0.1/19132 && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 &&
    cat <&3; } 2>/dev/null); then
    held=$(metric ferngate_sessions_active <<<"$text")
    retired=$(metric ferngate_sessions_retired <<<"$text")
    room=$(metric ferngate_sessions_room <<<"$text")
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-9s %-17s %s held=%s retired=%s room=%s\n' "$1" "$3:$4" "$result" \
    "${held:--}" "${retired:--}" "${room:--}"
}

echo "k: new clients at default sizes (local ports $(tr '\t' '-' </proc/sys/net/ipv4/ip_local_port_range), 20,000 descriptors)"
for load in $loads; do
  run ferngate "$relay_bin" "${load%%:*}" "${load##*:}"
  [ -n "${FERNGATE_BASELINE:-}" ] && run baseline "$FERNGATE_BASELINE" "${load%%:*}" "${load##*:}"
done
exit 0
