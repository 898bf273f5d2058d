# Shared by the bench scripts (sourced): a scratch folder and the processes
# started, both gone when the script ends, and helpers for the load tool's
# "key=value" output.
scratch=$(mktemp -d)
# Where the relays started here leave their sessions' ports at a stop, gone
# with the scratch folder, rather than root's /run/ferngate.
export RUNTIME_DIRECTORY=$scratch
# Before each relay a script starts: the ports that the relay before it
# left at its stop would be held by this one, at a cost to its start, and
# a bench compares fresh starts.
forget_ports() { rm -f "$RUNTIME_DIRECTORY"/ports-*; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # A BPF file system the fast path's relays mounted there.
  umount -l "$scratch/pins" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
# Whether some socket is bound to UDP port $1.
bound() { grep -q ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6; }
# The first $1 of the CPUs this script may use, as taskset -c takes them.
first_cpus() {
  taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}' | head -n "$1" | paste -sd,
}
