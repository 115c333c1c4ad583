#!/usr/bin/env bash
# Configures the one build folder that scripts/run.sh and scripts/test.sh share
# (same folder, same build type, so switching between them rebuilds nothing).
# Quiet when it works; the whole configure output when it does not. Extra
# arguments go to cmake.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$log" 2>&1; then
  cat "$log" >&2
  echo "configuring failed (output above)" >&2
  exit 1
fi
# What a reader of the run needs to know: what was left out, and why.
grep -E '^-- (Corpus of real workbooks|LibreOffice SDK)' "$log" || true
grep -A3 -E '^CMake Warning' "$log" >&2 || true
