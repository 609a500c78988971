#!/usr/bin/env bash
# Builds the host tools and runs the driver on the built-in simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >/dev/null 2>&1 || true
cmake --preset host >/dev/null
cmake --build --preset host --target board_sim -j "$(nproc)" >/dev/null
exec build/host/tools/board_sim/board_sim "$@"
