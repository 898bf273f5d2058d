#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, installs it with
# apt-get, checks that the installed ferngate relays over loopback and that
# its manual and units are in place, then removes the package again.
set -euo pipefail
build=${1:-build/default}
(cd "$build" && rm -f ferngate_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/ferngate_*.deb)
# Debian's policy checker: nothing at warning level or above.
if command -v lintian >/dev/null; then
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || { printf '%s\n' "$report"; exit 1; }
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$(realpath "$deb")" >/dev/null
# The relay leaves its sessions' ports in a runtime directory of its own
# here, not root's /run/ferngate.
run=$(mktemp -d)
trap 'apt-get remove -y -qq ferngate >/dev/null || true
  if [ -n "${pids:-}" ]; then kill $pids 2>/dev/null || true; wait $pids 2>/dev/null || true; fi
  rm -rf "$run"' EXIT

test -x /usr/bin/ferngate
man -w ferngate | grep -q ferngate.8
out=$(systemd-analyze verify /usr/lib/systemd/system/ferngate.service 2>&1)
[ -z "$out" ] || { printf '%s\n' "$out"; exit 1; }

# A loopback echo target and the packaged relay in front of it.
python3 - <<'PY' &
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 31811))
s.settimeout(30)
try:
    while True:
        data, peer = s.recvfrom(4096)
        s.sendto(data, peer)
except socket.timeout:
    pass
PY
pids=$!
log=$(mktemp)
# The package pulls in the HTTP library of the metrics endpoint.
# (read whole first: grep -q would leave dpkg a closed pipe, a failure under pipefail)
info=$(dpkg -I "$deb")
grep -q '^ Depends:.*libmicrohttpd' <<<"$info" || { echo "no dependency on libmicrohttpd"; exit 1; }
FERNGATE_TARGET=127.0.0.1:31811 FERNGATE_PORT=127.0.0.1:31810 FERNGATE_METRICS=127.0.0.1:31812 \
  RUNTIME_DIRECTORY=$run /usr/bin/ferngate 2>"$log" &
pids="$pids $!"
python3 - <<'PY'
import socket, sys, time
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.settimeout(0.5)
for attempt in range(20):
    c.sendto(b"through the package", ("127.0.0.1", 31810))
    try:
        data, peer = c.recvfrom(4096)
    except (socket.timeout, ConnectionRefusedError):
        continue
    if data == b"through the package" and peer == ("127.0.0.1", 31810):
        break
else:
    sys.exit("no answer through the packaged relay")
import urllib.request
text = urllib.request.urlopen("http://127.0.0.1:31812/metrics", timeout=5).read().decode()
if 'ferngate_datagrams_total{direction="target_to_client"} ' not in text:
    sys.exit("the packaged relay's metrics lack their counters:\n" + text)
print("packaged relay ok, metrics served")
PY
grep -q 'ferngate initialized' "$log"
