#!/usr/bin/env bash
# systemd accepts both unit files without a warning, pointed at this build's
# executable (verify insists that ExecStart exists).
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
echo "unit files ok"
