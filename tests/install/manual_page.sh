#!/usr/bin/env bash
# The manual page renders with no warning under groff and man. Exits 77
# (skipped) where groff or man is missing.
# usage: manual_page.sh MANUAL_PAGE
set -euo pipefail
page="$1"
for tool in groff man; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (apt-get install groff-base man-db)"
    exit 77
  fi
done
status=0
out="$(groff -man -ww -z "$page" 2>&1)" || status=1
[[ -z "$out" ]] || { printf 'groff:\n%s\n' "$out" >&2; status=1; }
out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || status=1
[[ -z "$out" ]] || { printf 'man:\n%s\n' "$out" >&2; status=1; }
((status == 0)) && echo "manual page renders without warnings"
exit "$status"
