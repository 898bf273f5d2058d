#!/usr/bin/env bash
# Case l: late answers across a stop and a start without a service manager,
# in a network namespace of its own at the default port range. CLIENTS
# clients (9,000) each ask a target that answers 4 s late; the relay is
# stopped (SIGTERM) and started again; as many new clients ask. Prints how
# many of the first clients' answers reached a new client (none may), how
# many new clients got their own, and how long the started relay took to
# answer its first datagram. Rows for ferngate and an earlier build
# (FERNGATE_BASELINE). Needs root (or CAP_SYS_ADMIN) for the namespace.
#
#   bench/restart.sh [BUILD_DIR]    CLIENTS=9000
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
build=${1:-build/default}
if [ -z "${FERNGATE_IN_NETNS:-}" ]; then
  FERNGATE_IN_NETNS=1 exec unshare -n "$self" "$@"
fi
relay_bin=$build/cmd/http/ferngate
for b in "$relay_bin" ${FERNGATE_BASELINE:+"$FERNGATE_BASELINE"}; do
  [ -x "$b" ] || { echo "missing $b: build with 'cmake --workflow --preset default' first" >&2; exit 1; }
done
. "$(dirname "$self")/common.sh"
ip link set lo up
# Two clients' sockets for each session, and the sessions themselves.
ulimit -n "$(ulimit -Hn)"

run() {  # label binary
  mkdir -p "$scratch/run"
  RUNTIME_DIRECTORY=$scratch/run CLIENTS=${CLIENTS:-9000} RELAY=$2 python3 - <<'PY' | sed "s/^/$(printf '%-9s' "$1") /"
import os, signal, socket, subprocess, threading, time
n, relay_bin = int(os.environ["CLIENTS"]), os.environ["RELAY"]
target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
target.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
target.bind(("127.0.0.1", 19141))
asked = [0]
def answer_late():
    due = []
    target.settimeout(0.01)
    while True:
        try:
            data, peer = target.recvfrom(2048)
            due.append((time.monotonic() + 4, peer, data))
            asked[0] += 1
        except socket.timeout:
            pass
        while due and due[0][0] <= time.monotonic():
            _, peer, data = due.pop(0)
            target.sendto(data, peer)
threading.Thread(target=answer_late, daemon=True).start()
env = {"FERNGATE_TARGET": "127.0.0.1:19141", "FERNGATE_PORT": "127.0.0.1:19140",
       "RUNTIME_DIRECTORY": os.environ["RUNTIME_DIRECTORY"], "PATH": os.environ["PATH"]}
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.bind(("127.9.0.1", 0))
probe.settimeout(0.001)
def start():
    began = time.monotonic()
    p = subprocess.Popen(["sh", "-c", "ulimit -n 20000; exec " + relay_bin], env=env,
                         stderr=subprocess.DEVNULL)
    while True:  # until a datagram is relayed (the target answers it 4 s later: no wait here)
        probe.sendto(b"probe", ("127.0.0.1", 19140))
        before = asked[0]
        time.sleep(0.001)
        if asked[0] > before:
            return p, (time.monotonic() - began) * 1000
def ask(first_octet, tag):
    clients = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.{first_octet}.{i // 250}.{1 + i % 250}", 20000))
        s.setblocking(False)
        s.sendto(b"%s %d" % (tag, i), ("127.0.0.1", 19140))
        clients.append(s)
    return clients
relay, _ = start()
old = ask(2, b"old")
deadline = time.monotonic() + 10
while asked[0] < n and time.monotonic() < deadline:
    time.sleep(0.05)
relay.send_signal(signal.SIGTERM)
relay.wait()
relay, first_ms = start()
new = ask(3, b"new")
time.sleep(6)
astray = own = 0
for i, s in enumerate(new):
    while True:
        try:
            data = s.recv(2048)
        except (BlockingIOError, ConnectionRefusedError):
            break
        astray += data.startswith(b"old")
        own += data == b"new %d" % i
relay.send_signal(signal.SIGTERM)
relay.wait()
print(f"late_answers_to_new_clients={astray} of {n} own_answers={own} of {n} "
      f"first_relayed_after_restart_ms={first_ms:.0f}")
PY
  rm -rf "$scratch/run"
}

echo "l: $((${CLIENTS:-9000})) clients waiting 4 s for answers through a stop and a start, then as many new ones"
run ferngate "$relay_bin"
[ -n "${FERNGATE_BASELINE:-}" ] && run baseline "$FERNGATE_BASELINE"
exit 0
