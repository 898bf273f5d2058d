#!/usr/bin/env bash
# The manual page renders without a single warning.
set -euo pipefail
page=$1
out=$(groff -ww -man -z "$page" 2>&1)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi
# It renders to text with the sections a reader looks for.
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT SESSIONS DIAGNOSTICS "EXIT STATUS" EXAMPLES NOTES; do
  grep -q "^$section" <<<"$text" || { echo "missing section: $section"; exit 1; }
done
echo "manual page ok"
