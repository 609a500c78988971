#!/usr/bin/env bash
# What users pay for, measured rather than timed in tests: the driver image's
# size, the instructions the board simulator's run takes (callgrind counts
# instructions, so the number repeats on any machine load), and the print
# engine against the C library.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" >/dev/null

echo "== image sizes"
ls -l build/host/efi-build/efi/UpdateLaunchDxe.efi | awk '{print $5, $9}'

echo "== instructions for the board simulator's whole run (callgrind)"
out=$(mktemp -d)
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" build/host/tools/board_sim/board_sim >/dev/null 2>"$out/log"
grep -E 'Collected' "$out/log" || tail -n 3 "$out/log"
callgrind_annotate "$out/cg.out" 2>/dev/null | grep -E 'DriverEntryPoint|LaunchPackage|PROGRAM TOTALS' | head -n 5
rm -rf "$out"

echo "== print engine benchmark"
if [[ -x build/host/tests/uld_bench ]]; then
  build/host/tests/uld_bench --benchmark_min_time=0.05
fi
