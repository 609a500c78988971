#!/usr/bin/env bash
# Builds the board simulator and runs the driver on a simulated board.
#   scripts/simulate.sh launch               the stock board: load, then launch of the sample package
#   scripts/simulate.sh --board boards/no_smm.json launch ready-to-lock
#   scripts/simulate.sh --help               every option
# Arguments go to board_sim unchanged, so the defaults are board_sim's own
# (with no phase given, the load alone) whatever other options are given.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! scripts/install-deps.sh; then
  echo "simulate.sh: build dependencies are missing (see above)" >&2
  exit 2
fi
echo "== configuring (build/host)" >&2
cmake --preset host >/dev/null
echo "== building board_sim" >&2
# Ninja's progress lines go to the terminal, the tool's own output stays clean.
cmake --build --preset host --target board_sim -j 6 >&2
echo "== running" >&2
exec build/host/tools/board_sim/board_sim "$@"
