#!/usr/bin/env bash
# scripts/setup's choice of Node, on stub `node` executables: the machine's own when it meets the interface's
# engines range, else the pinned one.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/scripts/lib/node.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

requirement=$(node_requirement "$root/ui/package.json")
passed=0 failed=0
check() { # what, expected, actual
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $1: expected $2, got $3"; fi
}
check "the interface's range" "^20.19.0 || >=22.12.0" "$requirement"

# stub (what `node --version` prints; "missing": no node; "broken": exits 1) | decision
cases=(
  "missing pinned"
  "v18.20.4 pinned"
  "v20.18.0 pinned"
  "v20.19.0 system"
  "v20.20.2 system"
  "v21.7.3 pinned"
  "v22.11.0 pinned"
  "v22.12.0 system"
  "v22.24.0 system"
  "v24.1.0 system"
  "broken pinned"
)
for case in "${cases[@]}"; do
  read -r stub expected <<<"$case"
  bin="$work/$stub"
  mkdir -p "$bin"
  case $stub in
  missing) ;;
  broken) printf '#!/bin/sh\nexit 1\n' >"$bin/node" ;;
  *) printf '#!/bin/sh\necho %s\n' "$stub" >"$bin/node" ;;
  esac
  [ -f "$bin/node" ] && chmod +x "$bin/node"
  check "node $stub" "$expected" "$(PATH="$bin" node_decision "$requirement" 2>/dev/null)"
done

# A range form the reader does not know is an error, not a guess.
PATH="$work/v22.24.0" node_decision "~22.1.0" >/dev/null 2>&1
check "an unknown range form" 2 $?

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
