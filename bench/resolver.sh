#!/usr/bin/env bash
# A real recursive resolver through the relay at default sizes: unbound
# forwards a zone to nsd through ferngate, taking a fresh source port for
# every query, as unbound does; a client asks RATE unique names a second for
# SECONDS. In a network namespace of its own with the default port range and
# the relay's own timings (sessions give way after 5 s idle, their ports held
# 20 s more). Prints how many queries got NOERROR, SERVFAIL or nothing, and
# the relay's sessions at the end. Needs root, unbound, nsd and python3.
#
#   bench/resolver.sh [BUILD_DIR]          RATE=500 SECONDS_PER_RUN=60
#   FERNGATE_BASELINE=OLD/ferngate bench/resolver.sh    the same through an earlier build
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
build=${1:-build/default}
if [ -z "${FERNGATE_IN_NETNS:-}" ]; then
  FERNGATE_IN_NETNS=1 exec unshare -n "$self" "$@"
fi
rate=${RATE:-500}
secs=${SECONDS_PER_RUN:-60}
relay_bin=${FERNGATE_BASELINE:-$build/cmd/http/ferngate}
for p in unbound nsd python3; do
  command -v "$p" >/dev/null || { echo "needs $p" >&2; exit 1; }
done
. "$(dirname "$self")/common.sh"
ip link set lo up
cat >"$scratch/test.zone" <<'ZONE'
$ORIGIN test.
$TTL 60
@ IN SOA ns.test. admin.test. 1 3600 600 86400 60
@ IN NS ns.test.
ns IN A 192.0.2.1
* IN A 192.0.2.2
ZONE
cat >"$scratch/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1
  port: 19201
  username: ""
  chroot: ""
  database: ""
  zonelistfile: "$scratch/zone.list"
  xfrdfile: "$scratch/xfrd.state"
  pidfile: ""
  server-count: 1
  verbosity: 0
  rrl-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: test
  zonefile: "$scratch/test.zone"
CONF
nsd -d -c "$scratch/nsd.conf" >/dev/null 2>&1 &
pids+=($!)
FERNGATE_TARGET=127.0.0.1:19201 FERNGATE_PORT=127.0.0.1:19200 FERNGATE_METRICS=127.0.0.1:19202 \
  "$relay_bin" 2>"$scratch/relay.log" &
pids+=($!)
cat >"$scratch/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: 19203
  do-ip6: no
  do-tcp: no
  do-daemonize: no
  chroot: ""
  username: ""
  pidfile: ""
  use-syslog: no
  logfile: ""
  num-threads: 2
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  qname-minimisation: no
  msg-cache-size: 0
  rrset-cache-size: 0
  local-zone: "test." nodefault
  directory: "$scratch"
forward-zone:
  name: "test."
  forward-addr: 127.0.0.1@19200
CONF
unbound -d -c "$scratch/unbound.conf" >/dev/null 2>&1 &
pids+=($!)
python3 - "$rate" "$secs" <<'PY'
import select, socket, struct, sys, time
rate, secs = int(sys.argv[1]), int(sys.argv[2])
def query(name, qid):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00\x00\x01\x00\x01"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
to = ("127.0.0.1", 19203)
deadline = time.time() + 20
while True:  # until unbound answers
    s.sendto(query("ready.test", 0), to)
    r, _, _ = select.select([s], [], [], 0.2)
    if r:
        s.recv(4096)
        break
    if time.time() > deadline:
        sys.exit("unbound never answered")
time.sleep(0.3)
while select.select([s], [], [], 0)[0]:
    s.recv(4096)
total = rate * secs
sent, rcode = {}, {}
start = time.time()
i = 0
while True:
    now = time.time()
    while i < total and start + i / rate <= now:
        qid = i % 65536
        s.sendto(query("q%d.test" % i, qid), to)
        sent[qid] = i
        i += 1
    wait = (start + i / rate - now) if i < total else 0.05
    r, _, _ = select.select([s], [], [], max(0, wait))
    if r:
        while select.select([s], [], [], 0)[0]:
            data = s.recv(4096)
            qid = struct.unpack(">H", data[:2])[0]
            if qid in sent:
                rcode[sent.pop(qid)] = data[3] & 0x0F
    if i >= total and (not sent or time.time() > start + secs + 6):
        break
noerror = sum(1 for v in rcode.values() if v == 0)
servfail = sum(1 for v in rcode.values() if v == 2)
print("resolver: %d queries at %d/s: %d NOERROR, %d SERVFAIL, %d unanswered" %
      (total, rate, noerror, servfail, total - len(rcode)))
PY
exec 3<>/dev/tcp/127.0.0.1/19202
printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
grep -E "^ferngate_(sessions_(active|retired|room|created_total|reclaimed_total)|datagrams_total|datagrams_dropped_total)" <&3 || true
