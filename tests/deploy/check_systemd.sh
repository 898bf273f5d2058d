#!/usr/bin/env bash
# The shipped package under a real systemd: Debian 12's own systemd booted
# as PID 1 of a systemd-nspawn container (loopback only, a throw-away layer
# over its root), the package installed in it with dpkg, and the units
# driven with systemctl: readiness, a round trip, the room the relay works
# out inside its unit, restart and a crash followed by Restart= with every
# client keeping its session (also at the full room), the kernel fast path
# with its drop-in, a bad setting, the template, a port below 1024 with the
# documented drop-in, and the journal.
#
#   check_systemd.sh BUILD_DIR
# Needs root, systemd-nspawn (systemd-container) and, to make the container's
# root the first time, debootstrap and the Debian mirror; the root is kept in
# FERNGATE_CONTAINER_ROOT (/var/lib/machines/ferngate-test), outside the
# repository. Exits 77 (skipped), saying why, where it cannot run.
set -euo pipefail
build=$(realpath "${1:?usage: check_systemd.sh BUILD_DIR}")
root=${FERNGATE_CONTAINER_ROOT:-/var/lib/machines/ferngate-test}
name=fgtest$$

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (it boots a container)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian's systemd-container)"

if [ ! -x "$root/usr/lib/systemd/systemd" ]; then
  command -v debootstrap >/dev/null || skip "no container root at $root and no debootstrap to make one"
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  echo "making the container root in $root from $mirror (about a minute, once)"
  rm -rf "$root.new"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,python3,iproute2,procps \
    bookworm "$root.new" "$mirror" >/dev/null
  mv "$root.new" "$root"
fi

(cd "$build" && rm -f ferngate_*.deb && cpack -G DEB >/dev/null 2>&1)
deb=$(ls "$build"/ferngate_*.deb)
# What the package depends on, installed in the root where it is missing
# (a root made by an earlier build, which needed less).
missing=
for p in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//'); do
  chroot "$root" dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
    missing+=" $p"
done
if [ -n "$missing" ]; then
  echo "installing in the container root:$missing"
  chroot "$root" apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  chroot "$root" apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
# A newer package to upgrade to: this source, built as a later version.
newer_tree=$(mktemp -d)
trap 'rm -rf "$newer_tree"' EXIT
newer_version="$(dpkg-deb -f "$deb" Version)+upgrade"
cmake -S "$(dirname "$0")/../.." -B "$newer_tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERNGATE_TESTS=OFF -DFERNGATE_BENCH=OFF -DFERNGATE_VERSION="$newer_version" >/dev/null
cmake --build "$newer_tree" >/dev/null
(cd "$newer_tree" && cpack -G DEB >/dev/null 2>&1)
newer=$(ls "$newer_tree"/ferngate_*.deb)

# Without systemd as PID 1 on the host, nspawn runs in cgroups of its own
# (--keep-unit: it asks no service manager for a scope).
cgroups=()
nspawn=(systemd-nspawn -D "$root" -M "$name" --boot --register=no --private-network
        --volatile=overlay --console=read-only)
if [ ! -d /run/systemd/system ]; then
  for h in unified systemd; do
    [ -d "/sys/fs/cgroup/$h" ] && cgroups+=("/sys/fs/cgroup/$h/$name")
  done
  nspawn+=(--keep-unit)
fi
# The kernel fast path needs CAP_BPF and the bpf() call in the container
# (nspawn grants neither by default) and a BPF file system at /sys/fs/bpf,
# which the container's read-only /sys cannot take: one of the test's own.
bpffs=$(mktemp -d)
if mount -t bpf bpf "$bpffs" 2>/dev/null; then
  nspawn+=(--capability=CAP_BPF --system-call-filter=bpf "--bind=$bpffs:/sys/fs/bpf")
else
  rmdir "$bpffs"
  bpffs=
fi
console=$(mktemp)
launcher=
cleanup() {
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null && wait "$launcher" 2>/dev/null || true
  [ -n "$bpffs" ] && umount "$bpffs" && rmdir "$bpffs" || true
  # nspawn makes cgroups of its own below ours (payload, supervisor): the
  # deepest go first.
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$console" "$newer_tree"
}
trap cleanup EXIT
(
  for cg in "${cgroups[@]}"; do mkdir -p "$cg" && echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec "${nspawn[@]}"
) >"$console" 2>&1 &
launcher=$!

# The container's PID 1: the process under nspawn whose name is systemd.
pid1=
for _ in $(seq 200); do
  for child in $(pgrep -P "$launcher" 2>/dev/null) $(pgrep -P "$(pgrep -P "$launcher" | head -1)" 2>/dev/null); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && pid1=$child
  done
  [ -n "$pid1" ] && break
  sleep 0.05
done
[ -n "$pid1" ] || { cat "$console"; echo "the container did not boot"; exit 1; }
ct() { nsenter -t "$pid1" -a "$@"; }
for _ in $(seq 200); do
  state=$(ct systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.05
done
echo "container up: systemd $(ct systemctl --version | head -1 | awk '{print $2}'), $state"

eventually() {  # a command that succeeds within 5 s
  for _ in $(seq 100); do "$@" && return; sleep 0.05; done
  return 1
}
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

cp "$deb" "/proc/$pid1/root/tmp/ferngate.deb"
quietly() { "$@" >/dev/null 2>&1; }
fails() { ! "$@" 2>/dev/null; }
installed=$(ct dpkg -i /tmp/ferngate.deb 2>&1) || fail "the package installs: $installed"
check "the install says what to do next" \
  grep -qxF "ferngate: set FERNGATE_TARGET and FERNGATE_PORT in /etc/ferngate/ferngate.env, then run: systemctl enable --now ferngate" <<<"$installed"
check "... and leaves the unit disabled and stopped" \
  test "$(ct systemctl is-enabled ferngate || true)/$(ct systemctl is-active ferngate || true)" = disabled/inactive
check "the example settings are a conffile in /etc/ferngate" \
  ct sh -c 'grep -qx /etc/ferngate/ferngate.env /var/lib/dpkg/info/ferngate.conffiles &&
            grep -q "^#FERNGATE_TARGET=" /etc/ferngate/ferngate.env'
check "the manual is installed" ct test -e /usr/share/man/man8/ferngate.8.gz

# A UDP echo target, and a client that sends one datagram from a socket
# connected to the relay and prints what comes back.
cat >"/proc/$pid1/root/usr/local/bin/fg-echo" <<'PY'
#!/usr/bin/python3
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# Room for the backlog a relay hands on at once after a restart.
SO_RCVBUFFORCE = 33  # Linux's; Python names it not
try:
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
except OSError:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(4096)
    # "ping ..." is answered with the port it came from: the client's
    # upstream port, which a restart that keeps the session keeps.
    s.sendto(data + b" %d" % peer[1] if data.startswith(b"ping ") else data, peer)
PY
cat >"/proc/$pid1/root/usr/local/bin/fg-pings" <<'PY'
#!/usr/bin/python3
# CLIENTS sockets connected to the relay, each sending a ping every INTERVAL
# seconds (2 ms unless given) for SECONDS; prints the pings lost, the sends
# and receives refused, the clients whose upstream port changed, and the
# longest a ping waited for its answer (slowest, in ms). The
# clients' own ports are 20000 on, below the ephemeral range, which is the
# relay's to take (FIRST_PORT=N: from N on).
import os, resource, selectors, socket, sys, time
port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
interval = float(sys.argv[4]) if len(sys.argv) > 4 else 0.002
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sel = selectors.DefaultSelector()
socks = []
next_port = int(os.environ.get("FIRST_PORT", "20000"))
for i in range(clients):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while True:
        try:
            s.bind(("127.0.0.1", next_port))
            break
        except OSError:
            next_port += 1
    next_port += 1
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, i)
    socks.append(s)
sent = [0] * clients
answered = [set() for _ in range(clients)]
ports = [set() for _ in range(clients)]
refused = 0
def drain(timeout):
    global refused
    for key, _ in sel.select(timeout):
        s, i = key.fileobj, key.data
        while True:
            try:
                words = s.recv(4096).split()
            except BlockingIOError:
                break
            except ConnectionRefusedError:
                refused += 1
                continue
            answered[i].add(int(words[1]))
            ports[i].add(int(words[2]))
            # Ping n went out at tick n.
            global slowest
            slowest = max(slowest, time.monotonic() - start - int(words[1]) * interval)
slowest = 0.0
start = time.monotonic()
tick = 0
while tick * interval < seconds:
    for i, s in enumerate(socks):
        try:
            s.send(b"ping %d" % sent[i])
        except ConnectionRefusedError:
            refused += 1
        sent[i] += 1
    tick += 1
    while (wait := start + tick * interval - time.monotonic()) > 0:
        drain(wait)
last = time.monotonic() + 3
while time.monotonic() < last and sum(map(len, answered)) < sum(sent):
    drain(0.1)
lost = sum(sent) - sum(map(len, answered))
moved = sum(1 for p in ports if len(p) > 1)
print("clients=%d sent=%d lost=%d refused=%d moved=%d slowest=%d" %
      (clients, sum(sent), lost, refused, moved, slowest * 1000))
PY
cat >"/proc/$pid1/root/usr/local/bin/fg-ask" <<'PY'
#!/usr/bin/python3
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.settimeout(2)
for _ in range(10):
    try:
        s.send(sys.argv[2].encode())
        print(s.recv(4096).decode())
        break
    except OSError as e:
        print(e, file=sys.stderr)
PY
cat >"/proc/$pid1/root/usr/local/bin/fg-scrape" <<'PY'
#!/usr/bin/python3
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
text = b""
while chunk := s.recv(65536):
    text += chunk
for line in text.decode().splitlines():
    if line.startswith(sys.argv[2] + " "):
        print(line.split()[1])
PY
ct chmod 755 /usr/local/bin/fg-echo /usr/local/bin/fg-ask /usr/local/bin/fg-scrape /usr/local/bin/fg-pings
ct systemd-run --unit=fg-echo --quiet /usr/local/bin/fg-echo 5300
# A small port range, so that ports, not descriptors, bound the room, and
# the room is the same whoever works it out.
ct sysctl -q net.ipv4.ip_local_port_range="40000 40999"

roundtrip() {  # port, payload
  [ "$(ct /usr/local/bin/fg-ask "$1" "$2" 2>/dev/null)" = "$2" ]
}
mainpid() { ct systemctl show -P MainPID "$1"; }
journal() { ct journalctl -q -o cat -u "$1"; }
said() {  # the current run of ferngate.service, or of $unit, logged a line matching $1
  ct journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(ct systemctl show -P InvocationID "${unit:-ferngate}")" |
    grep -qE "^[0-9/]{10} [0-9:]{8} $1"
}

mkdir -p "/proc/$pid1/root/etc/ferngate"
printf 'FERNGATE_TARGET=127.0.0.1:5300\nFERNGATE_PORT=:5353\nFERNGATE_METRICS=127.0.0.1:7353\n' \
  >"/proc/$pid1/root/etc/ferngate/ferngate.env"
check "systemctl start ferngate" ct systemctl start ferngate
check "the unit is active once started (Type=notify: ready when start returns)" \
  ct systemctl is-active -q ferngate
check "systemctl status ferngate says it runs" quietly ct systemctl status ferngate
check "a round trip through the relay" roundtrip 5353 "hello"
# A line of the relay's own, after its date and time.
journal_has() { journal "$1" | grep -qxF -- "$(journal "$1" | grep -oE '^[0-9/]{10} [0-9:]{8} ' | head -1)$2"; }
check "the journal has the relay's start line" journal_has ferngate "ferngate initialized"

inside=$(ct /usr/local/bin/fg-scrape 7353 ferngate_sessions_room)
limit=$(ct sh -c "awk '/Max open files/ { print \$4 }' /proc/$(mainpid ferngate)/limits")
outside=$(ct sh -c "FERNGATE_TARGET=127.0.0.1:5300 FERNGATE_PORT=127.0.0.1:5390 \
  FERNGATE_METRICS=127.0.0.1:7390 prlimit --nofile=$limit:$limit /usr/bin/ferngate 2>/dev/null &
  p=\$!
  for i in \$(seq 100); do
    v=\$(/usr/local/bin/fg-scrape 7390 ferngate_sessions_room 2>/dev/null)
    [ -n \"\$v\" ] && [ \"\$v\" != 0 ] && echo \$v && break
    sleep 0.05
  done
  kill \$p")
echo "room: $inside in the unit, $outside by hand (descriptor limit $limit)"
check "the room inside the unit is the room outside it" test -n "$inside" -a "$inside" = "$outside"
no_room_line() { ! journal ferngate | grep -qE '^[0-9/]{10} [0-9:]{8} room: '; }
check "no line about a limit it could not read" no_room_line

before=$(mainpid ferngate)
check "systemctl restart ferngate" ct systemctl restart ferngate
check "a new process after the restart" test "$(mainpid ferngate)" != "$before"
check "a round trip after the restart" roundtrip 5353 "after restart"

# Clients pinging through a restart and through a crash: the listening
# sockets wait in systemd's store meanwhile, and so do the sessions'
# sockets, so that each client keeps its upstream port.
pings() {  # clients, interval, what to do to the relay after a second of pings
  local out clients=$1 interval=$2
  shift 2
  out=$(mktemp)
  ct /usr/local/bin/fg-pings "${ping_port:-5353}" "$clients" 4 "$interval" >"$out" &
  local p=$!
  sleep 1
  "$@"
  wait "$p"
  cat "$out"
  rm -f "$out"
}
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }
crash_and_wait() {  # of ferngate, or of $unit
  local before u=${unit:-ferngate}
  before=$(mainpid "$u")
  ct systemctl kill -s KILL "$u"
  for _ in $(seq 100); do
    [ "$(mainpid "$u")" != 0 ] && [ "$(mainpid "$u")" != "$before" ] && return
    sleep 0.05
  done
}
# While no relay runs, the listening sockets' queues hold what comes; the
# relay asks for 4 MiB each, which the kernel grants up to net.core.rmem_max
# (a host-wide limit, 208 KiB by default): below that, a queue can fill
# before the next relay reads it, and pings are lost, which is counted only.
rmem_max=$(cat /proc/sys/net/core/rmem_max)
kept_all() {  # what, result[, crash]: nothing refused, lost or moved
  check "$1: no ping refused" test "$(field refused "$2")" = 0
  if [ "$rmem_max" -ge 4194304 ] && [ -n "${3:-}" ]; then
    # SIGKILL takes what the relay had read and not yet sent on: no more
    # than a datagram or so for each thread that relays (two a shard), and
    # nothing that waited in a socket's queue.
    check "$1: no ping lost but those in the relay's hands" \
      test "$(field lost "$2")" -le $((2 * $(ct nproc)))
  elif [ "$rmem_max" -ge 4194304 ]; then
    check "$1: no ping lost" test "$(field lost "$2")" = 0
  else
    echo "not checked: $1: $(field lost "$2") pings lost, with net.core.rmem_max at $rmem_max"
  fi
  check "$1: every client keeps its upstream port" test "$(field moved "$2")" = 0
}
restart=$(pings 16 0.002 ct systemctl restart ferngate)
echo "systemctl restart, 16 clients every 2 ms: $restart"
kept_all "systemctl restart" "$restart"
took_back() { journal ferngate | grep -qE 'sessions: [0-9,]+ taken back from the last run$'; }
check "the new relay says it took the sessions back" took_back
crash=$(pings 16 0.002 crash_and_wait)
echo "crash (SIGKILL) and Restart=on-failure, 16 clients every 2 ms: $crash"
kept_all "a crash" "$crash" crash

# The same with every place of the room taken (the clients above are
# idle sessions by now, and count).
left=$(ct /usr/local/bin/fg-scrape 7353 ferngate_sessions_room_left)
echo "room left before the full run: $left"
full=$(pings "$left" 0.25 ct systemctl restart ferngate)
echo "systemctl restart, the full room ($left more clients, every 250 ms): $full"
kept_all "systemctl restart at the full room" "$full"
full=$(pings "$left" 0.25 crash_and_wait)
echo "crash at the full room: $full"
kept_all "a crash at the full room" "$full" crash
check "no session turned away for want of room" \
  test "$(ct /usr/local/bin/fg-scrape 7353 'ferngate_session_failures_total{cause="ports"}' || echo 0)" = 0

before=$(mainpid ferngate)
ct systemctl kill -s KILL ferngate
for _ in $(seq 100); do
  now=$(mainpid ferngate)
  [ "$now" != 0 ] && [ "$now" != "$before" ] && ct systemctl is-active -q ferngate && break
  sleep 0.1
done
check "Restart=on-failure starts it again after a SIGKILL" test "$(mainpid ferngate)" != "$before"
check "a round trip after the crash" roundtrip 5353 "after crash"

# A crash loop: 32 kills in about 10 s, 16 clients pinging every 2 ms
# meanwhile. No start limit fails the unit, so the store and every session
# outlive it, and no datagram is refused: a relay killed before it is ready
# leaves the listening sockets in the store. What is lost is what the
# queues cannot hold while a relay is down, here most of the time (a restart
# comes about 300 ms after a kill), and is only printed.
out=$(mktemp)
ct /usr/local/bin/fg-pings 5353 16 12 0.002 >"$out" &
p=$!
sleep 1
for _ in $(seq 32); do
  ct systemctl kill -s KILL ferngate 2>/dev/null || true
  sleep 0.3
done
wait "$p"
loop=$(cat "$out")
rm -f "$out"
echo "32 kills in about 10 s, 16 clients every 2 ms: $loop"
check "a crash loop: the unit is active after it" eventually ct systemctl is-active -q ferngate
check "... its store kept" test "$(ct systemctl show -P NFileDescriptorStore ferngate)" -gt 0
check "... no ping refused" test "$(field refused "$loop")" = 0
check "... every client keeps its upstream port" test "$(field moved "$loop")" = 0

# The kernel fast path through the drop-in the package ships, on an
# instance of the template: the privileged steps attach and detach, the
# relay, with no capability, fills the maps, and restarts and crashes keep
# every session, its entries entered again as the session is taken back.
if [ -n "$bpffs" ]; then
  printf 'FERNGATE_TARGET=127.0.0.1:5300\nFERNGATE_PORT=:5356\nFERNGATE_METRICS=127.0.0.1:7356\nFERNGATE_FASTPATH=lo\n' \
    >"/proc/$pid1/root/etc/ferngate/fast.env"
  mkdir -p "/proc/$pid1/root/etc/systemd/system/ferngate@fast.service.d"
  cp "/proc/$pid1/root/usr/share/doc/ferngate/examples/ferngate-fastpath.conf" \
    "/proc/$pid1/root/etc/systemd/system/ferngate@fast.service.d/fastpath.conf"
  ct systemctl daemon-reload
  carried() { ct /usr/local/bin/fg-scrape 7356 "ferngate_kernel_datagrams_total{direction=\"$1\"}"; }
  check "systemctl start ferngate@fast (the fast path's drop-in)" ct systemctl start ferngate@fast
  unit=ferngate@fast check "... which says the kernel carries its sessions" \
    said "fast path: established sessions carried in the kernel, from lo"
  check "... the relay itself holding no capability" \
    ct grep -qx 'CapEff:.0000000000000000' "/proc/$(mainpid ferngate@fast)/status"
  check "a round trip with the fast path" roundtrip 5356 "fast"
  kept_carried() {  # what, result[, crash]
    echo "$1 with the fast path, 16 clients every 2 ms: $2, then carried by the kernel: $(carried client_to_target) up, $(carried target_to_client) down"
    kept_all "$1 with the fast path" "$2" "${3:-}"
    # Of the pings sent after it, three quarters or so; a quarter says the
    # kernel took over again.
    check "... after which the kernel carries the pings again" \
      test "$(carried client_to_target)" -gt $(($(field sent "$2") / 4))
  }
  kept_carried "a restart" "$(ping_port=5356 pings 16 0.002 ct systemctl restart ferngate@fast)"
  kept_carried "a crash" "$(ping_port=5356 unit=ferngate@fast pings 16 0.002 crash_and_wait)" crash
  check "systemctl stop ferngate@fast" ct systemctl stop ferngate@fast
  check "... leaves no filter on the hook" fails ct sh -c 'tc filter show dev lo ingress | grep -q fg_ingress'
  check "... and no pin" test -z "$(ls "$bpffs" | grep ferngate)"
else
  echo "not checked: the fast path (no BPF file system to give the container)"
fi

printf 'FERNGATE_TARGET=127.0.0.1:5300\nFERNGATE_PORT=5302\n' >"/proc/$pid1/root/etc/ferngate/bad.env"
check "systemctl start fails for a bad setting" fails ct systemctl start ferngate@bad
sleep 0.5  # a restart would come 100 ms after the failure
check "... once: a start that failed is not tried again" \
  test "$(ct systemctl show -P NRestarts ferngate@bad)" = 0
check "the journal names the bad setting" \
  journal_has ferngate@bad "address 5302: missing port in address"
ct systemctl stop ferngate@bad 2>/dev/null || true

printf 'FERNGATE_TARGET=127.0.0.1:5300\nFERNGATE_PORT=:5354\n' >"/proc/$pid1/root/etc/ferngate/dns.env"
check "systemctl start ferngate@dns (the template)" ct systemctl start ferngate@dns
check "a round trip through the template's relay" roundtrip 5354 "template"
uid_of() { ct sh -c "sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' /proc/$(mainpid "$1")/status"; }
check "... which runs as a user of its own" test "$(uid_of ferngate@dns)" != "$(uid_of ferngate)"

printf 'FERNGATE_TARGET=127.0.0.1:5300\nFERNGATE_PORT=:53\n' >"/proc/$pid1/root/etc/ferngate/low.env"
check "port 53 without the drop-in fails" fails ct systemctl start ferngate@low
check "... with the bind's own line" journal_has ferngate@low "listen udp :53: bind: permission denied"
ct systemctl reset-failed ferngate@low 2>/dev/null || true
mkdir -p "/proc/$pid1/root/etc/systemd/system/ferngate@low.service.d"
sed -n 's/^#\(AmbientCapabilities=.*\|CapabilityBoundingSet=.*\|PrivateUsers=no\)$/\1/p' \
  "/proc/$pid1/root/usr/lib/systemd/system/ferngate@.service" |
  { echo '[Service]'; cat; } >"/proc/$pid1/root/etc/systemd/system/ferngate@low.service.d/port.conf"
ct systemctl daemon-reload
check "port 53 with the drop-in the unit documents" ct systemctl start ferngate@low
check "a round trip on port 53" roundtrip 53 "low port"

check "systemctl stop ends the relay" ct systemctl stop ferngate
check "the unit is inactive after stop" fails ct systemctl is-active -q ferngate
check "... and left its sessions' ports for the next start" \
  ct sh -c 'test -s /run/ferngate/ports-*'
# systemd 252 empties the store at a stop: the next start keeps nothing.
check "systemctl start after a stop" ct systemctl start ferngate
invocation=$(ct systemctl show -P InvocationID ferngate)
took_nothing() {
  ! ct journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$invocation" | grep -q 'taken back'
}
check "... takes no session back (the store was emptied)" took_nothing

# Answers still due at a stop reach nobody after the next start: 200
# clients ask a target that answers 3 s late, the relay is stopped and
# started, and 200 new clients ask; the port range is small, so the next
# relay would hand most old ports to new sessions if it did not hold them.
cat >"/proc/$pid1/root/usr/local/bin/fg-late" <<'PY'
#!/usr/bin/python3
# A target that answers each datagram 3 s after it came.
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(0.01)
due = []
while True:
    try:
        data, peer = s.recvfrom(4096)
        due.append((time.monotonic() + 3, peer, data))
    except socket.timeout:
        pass
    while due and due[0][0] <= time.monotonic():
        _, peer, data = due.pop(0)
        s.sendto(data, peer)
PY
cat >"/proc/$pid1/root/usr/local/bin/fg-astray" <<'PY'
#!/usr/bin/python3
# fg-astray PORT CLIENTS COMMAND...: CLIENTS clients ask, COMMAND runs, as
# many new clients ask; how many of the first ones' answers reached a new
# client, and how many new clients got their own.
import socket, subprocess, sys, time
port, n, command = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
def ask(tag):
    clients = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        s.send(b"%s %d" % (tag, i))
        clients.append(s)
    return clients
old = ask(b"old")
time.sleep(0.5)
subprocess.run(command, check=True)
new = ask(b"new")
time.sleep(5)
astray = own = 0
for i, s in enumerate(new):
    while True:
        try:
            data = s.recv(4096)
        except (BlockingIOError, ConnectionRefusedError):
            break
        astray += data.startswith(b"old")
        own += data == b"new %d" % i
print("astray=%d own=%d of %d" % (astray, own, n))
PY
ct chmod 755 /usr/local/bin/fg-late /usr/local/bin/fg-astray
# The relay just started holds the ports of the one stopped above, most of
# the small range, until their answers can no longer come (a second for
# those answered, 20 s at most).
held_line() {
  ct journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$invocation" |
    grep -qE 'sessions: [0-9,]+ ports? of the last run held for up to [0-9]+ s, for the answers still due to them$'
}
check "... and the relay started after the stop held the ports of the last run" held_line
held_free() { [ "$(ct /usr/local/bin/fg-scrape 7353 ferngate_sessions_retired)" = 0 ]; }
for _ in $(seq 250); do held_free && break; sleep 0.1; done
check "... until their time was up" held_free
ct systemd-run --unit=fg-late --quiet /usr/local/bin/fg-late 5310
printf 'FERNGATE_TARGET=127.0.0.1:5310\nFERNGATE_PORT=127.0.0.1:5360\n' \
  >"/proc/$pid1/root/etc/ferngate/late.env"
check "systemctl start ferngate@late (a target 3 s late)" ct systemctl start ferngate@late
astray=$(ct /usr/local/bin/fg-astray 5360 200 \
  sh -c 'systemctl stop ferngate@late && systemctl start ferngate@late')
echo "systemctl stop, then start, 200 answers due 3 s late: $astray"
check "... no late answer reaches a new client" grep -q '^astray=0 own=200 ' <<<"$astray"
ct systemctl stop ferngate@late fg-late

# What an operator does over a deployment's life: signals and reloads,
# changed settings, an upgrade, a removal and a purge.
before=$(mainpid ferngate)
ct systemctl kill -s HUP ferngate
check "SIGHUP: the relay says there is nothing to reload" \
  eventually said "SIGHUP: nothing to reload: the settings are read at start only"
check "... and serves on in the same process" test "$(mainpid ferngate)" = "$before"
check "... a round trip after SIGHUP" roundtrip 5353 "after SIGHUP"
reload=$(pings 16 0.002 ct systemctl reload ferngate)
echo "systemctl reload, 16 clients every 2 ms: $reload"
check "systemctl reload restarts the relay (its settings are read at start)" \
  test "$(mainpid ferngate)" != "$before"
kept_all "systemctl reload" "$reload"

stored=$(ct systemctl show -P NFileDescriptorStore ferngate)
sed -i 's/^FERNGATE_PORT=:5353$/FERNGATE_PORT=:5355/' "/proc/$pid1/root/etc/ferngate/ferngate.env"
ct systemctl restart ferngate
check "a restart on another port lets the sessions go, with their count and cause" \
  said "sessions: 0 taken back from the last run, [0-9,]+ let go: [0-9,]+ of another listen address$"
check "... and keeps nothing of the earlier relay in the store" \
  test "$(ct systemctl show -P NFileDescriptorStore ferngate)" = "$stored"
again=$(ping_port=5355 pings 16 0.002 ct systemctl restart ferngate)
echo "the restart after that, nothing changed, 16 clients every 2 ms: $again"
kept_all "the second restart after a port change" "$again"

ct systemd-run --unit=fg-echo2 --quiet /usr/local/bin/fg-echo 5301
sed -i 's/^FERNGATE_TARGET=.*/FERNGATE_TARGET=127.0.0.1:5301/' "/proc/$pid1/root/etc/ferngate/ferngate.env"
ct systemctl restart ferngate
check "a restart towards another target lets the sessions go, with their count and cause" \
  said "sessions: 0 taken back from the last run, 16 let go: 16 towards another target$"
check "... counted by cause in the metrics" \
  test "$(ct /usr/local/bin/fg-scrape 7353 'ferngate_sessions_let_go_total{cause="target"}')" = 16
check "a round trip to the new target" roundtrip 5355 "new target"

# The CPUs a relay may use change (CPUAffinity=, a quota): at the next
# restart its shards follow them, down and up again, and every client keeps
# its session.
cpus=$(ct nproc)
mkdir -p "/proc/$pid1/root/etc/systemd/system/ferngate.service.d"
printf '[Service]\nCPUAffinity=0\n' >"/proc/$pid1/root/etc/systemd/system/ferngate.service.d/cpus.conf"
ct systemctl daemon-reload
fewer=$(ping_port=5355 pings 16 0.002 ct systemctl restart ferngate)
echo "restart on 1 CPU of $cpus, 16 clients every 2 ms: $fewer"
kept_all "a restart on fewer CPUs" "$fewer"
check "... with one shard" test "$(ct systemctl show -P NFileDescriptorStore ferngate)" = 7
rm "/proc/$pid1/root/etc/systemd/system/ferngate.service.d/cpus.conf"
ct systemctl daemon-reload
more=$(ping_port=5355 pings 16 0.002 ct systemctl restart ferngate)
echo "restart on all $cpus CPUs again, 16 clients every 2 ms: $more"
kept_all "a restart on more CPUs" "$more"
check "... with a shard a CPU" test "$(ct systemctl show -P NFileDescriptorStore ferngate)" = $((5 * cpus + 2))
check "... which the relay says" \
  said "listen udp :5355: 1 listening socket handed over, $((cpus - 1)) more bound: a shard for each of $cpus usable CPUs$"

check "systemctl enable ferngate ferngate@dns" quietly ct systemctl enable ferngate ferngate@dns
dns_before=$(mainpid ferngate@dns)
cp "$newer" "/proc/$pid1/root/tmp/ferngate-newer.deb"
upgrade=$(ping_port=5355 pings 16 0.002 quietly ct dpkg -i /tmp/ferngate-newer.deb)
echo "dpkg -i of $newer_version, 16 clients every 2 ms: $upgrade"
kept_all "an upgrade" "$upgrade"
check "the upgrade restarts the relay: it runs the new build" \
  test "$(ct /usr/local/bin/fg-scrape 7353 "ferngate_build_info{version=\"$newer_version\"}")" = 1
check "... and the template's instance" test "$(mainpid ferngate@dns)" != "$dns_before"
check "... which stay enabled" ct systemctl is-enabled -q ferngate ferngate@dns

# The full room at the kernel's own port range, on 4 shards: every client
# pings once a second through a restart. The new relay serves before it has
# taken its sessions back, and each client waits only for its own.
ct sysctl -q net.ipv4.ip_local_port_range="32768 60999"
if [ "$cpus" -ge 4 ]; then
  printf '[Service]\nCPUAffinity=0-3\n' >"/proc/$pid1/root/etc/systemd/system/ferngate.service.d/cpus.conf"
  ct systemctl daemon-reload
fi
ct systemctl restart ferngate
left=$(ct /usr/local/bin/fg-scrape 7353 ferngate_sessions_room_left)
hard=$(ct sh -c 'ulimit -Hn')
# Python's own descriptors come out of the same limit.
clients=$((left < hard - 64 ? left : hard - 64))
full=$(FIRST_PORT=1100 ping_port=5355 pings "$clients" 1 ct systemctl restart ferngate)
echo "systemctl restart at the full room ($(ct /usr/local/bin/fg-scrape 7353 ferngate_sessions_active) sessions of $(ct /usr/local/bin/fg-scrape 7353 ferngate_sessions_room), $(ct nproc) CPUs, shards $((($(ct systemctl show -P NFileDescriptorStore ferngate) - 2) / 5))), every client once a second: $full"
kept_all "a restart at the kernel's full port range" "$full"
rm -f "/proc/$pid1/root/etc/systemd/system/ferngate.service.d/cpus.conf"
ct systemctl daemon-reload

check "dpkg -r ferngate" quietly ct dpkg -r ferngate
check "... stops every relay" fails ct pgrep -x ferngate
check "dpkg -P ferngate" quietly ct dpkg -P ferngate
check "... leaves no link that enabled a unit" \
  test -z "$(ct find /etc/systemd/system -name 'ferngate*' -type l)"

if [ "$failures" -gt 0 ]; then
  echo "--- journal of the units"
  ct journalctl -q -o short-monotonic -u 'ferngate*' | tail -40
  echo "$failures checks failed"
  exit 1
fi
echo "systemd checks passed"
