#!/usr/bin/env bash
# The whole fault-injection sweep: every recorded call of the driver's life
# failed in a run of its own, every file operation, every misbehaving piece
# of hardware; each run checked for its status, its leftovers and the
# simulated firmware's faults. The ctest suite runs a fixed sample of it.
#   --asan        run it in the AddressSanitizer/UBSan build (slower)
#   --point N     run only run N of the plan (its number is in the log)
# The log is build/fault-sweep.log; the last line gives points, runs and time.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=host
point=
while [[ $# -gt 0 ]]; do
  case $1 in
    --asan) preset=asan ;;
    --point) point=$2; shift ;;
    -h|--help) sed -n 2,9p "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

jobs=$(nproc)
((jobs > 6)) && jobs=6
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" --target uld_tests >/dev/null

log=build/fault-sweep.log
mkdir -p build
if [[ -n $point ]]; then
  export ULD_FAULT_SWEEP_POINT=$point
else
  export ULD_FAULT_SWEEP=full
fi
status=0
"build/$preset/tests/uld_tests" --gtest_filter='FaultSweep.Full' >"$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  # Each finding names its run; a crash or a hang leaves its run last.
  grep -E -- '-life .*: ' "$log" | grep -v '^fault sweep run' | head -n 40 || true
  grep '^fault sweep run' "$log" | tail -n 1
  echo "fault sweep FAILED (status $status); whole output in $log"
  exit 1
fi
grep '^fault sweep:' "$log"
