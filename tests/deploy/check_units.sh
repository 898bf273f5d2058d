#!/usr/bin/env bash
# systemd accepts both unit files without a warning, pointed at this build's
# executable (verify insists that ExecStart exists), and its security
# analysis rates each at an exposure of 2.0 or below.
set -euo pipefail
src=$1
bin=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found (apt-get install systemd)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/bin/ferngate\$|ExecStart=$bin|" "$src/contrib/systemd/ferngate.service" > "$dir/ferngate.service"
sed "s|^ExecStart=/usr/bin/ferngate\$|ExecStart=$bin|" "$src/contrib/systemd/ferngate@.service" > "$dir/ferngate@check.service"
grep -q "^ExecStart=$bin\$" "$dir/ferngate.service" "$dir/ferngate@check.service"
out=$(systemd-analyze verify --man=no "$dir/ferngate.service" "$dir/ferngate@check.service" 2>&1)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi
for unit in "$dir/ferngate.service" "$dir/ferngate@check.service"; do
  level=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p')
  [ -n "$level" ] || { echo "no exposure level for $(basename "$unit")"; exit 1; }
  echo "$(basename "$unit"): exposure $level"
  awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || { echo "exposure above 2.0"; exit 1; }
done
# The transparent drop-in: accepted as it is, and what it costs in the
# analysis is shown (one capability, in the host's user namespace).
mkdir -p "$dir/t" "$dir/t/ferngate.service.d"
cp "$dir/ferngate.service" "$dir/t/ferngate.service"
cp "$src/contrib/transparent/ferngate-transparent.conf" "$dir/t/ferngate.service.d/transparent.conf"
out=$(cd "$dir/t" && systemd-analyze verify --man=no ./ferngate.service 2>&1)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi
level=$(cd "$dir/t" && systemd-analyze security --offline=yes ./ferngate.service 2>&1 |
  sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p')
echo "ferngate.service with the transparent drop-in: exposure ${level:-unknown}"
# The fast path's drop-in, on both units: accepted, its privileged steps
# naming this build's executable, and what it costs in the analysis shown.
for unit in ferngate.service ferngate@check.service; do
  mkdir -p "$dir/f/$unit.d"
  cp "$dir/$unit" "$dir/f/$unit"
  sed "s|/usr/bin/ferngate |$bin |" "$src/contrib/systemd/ferngate-fastpath.conf" >"$dir/f/$unit.d/fastpath.conf"
  grep -q "^ExecStartPre=-+$bin fastpath attach\$" "$dir/f/$unit.d/fastpath.conf"
  out=$(cd "$dir/f" && systemd-analyze verify --man=no "./$unit" 2>&1)
  if [ -n "$out" ]; then
    printf '%s\n' "$out"
    exit 1
  fi
  level=$(cd "$dir/f" && systemd-analyze security --offline=yes "./$unit" 2>&1 |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p')
  echo "$unit with the fast path's drop-in: exposure ${level:-unknown}"
done
echo "unit files ok"
