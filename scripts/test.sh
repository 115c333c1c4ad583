#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Tests that need
# ../shared/corpus are reported as skipped when it is absent. CI (CI=true) builds
# with warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" build run test
werror=()
[ "${CI:-}" = "true" ] && werror=(-DBRINVALE_WERROR=ON)
"$here/scripts/configure.sh" "${werror[@]}"
cmake --build "$here/build" -j"$(nproc)"
cd "$here/build"
ctest --output-on-failure --no-tests=error -j"$(nproc)"
