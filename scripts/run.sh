#!/usr/bin/env bash
# Installs what is missing, builds Brinvale and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" build run
"$here/scripts/configure.sh"
cmake --build "$here/build" -j"$(nproc)" --target brinvale
exec "$here/build/app/brinvale"
