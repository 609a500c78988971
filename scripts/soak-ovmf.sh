#!/usr/bin/env bash
# Real-firmware soak: the OVMF harness on the plain and SMM machines, each
# with its four images (the driver from disk; its file in the firmware image
# never dispatched, dispatched alone, and behind the board driver), many
# times in a row, each run reported on one line (checks passed/failed and
# seconds per boot), then the totals. Not part of CI; it shows that the
# real-firmware run does not pass by luck.
#
# usage: scripts/soak-ovmf.sh [--runs N] [--machine NAME]... [--image NAME]... [efi-build-dir]
#   --runs: runs in a row (default 20)
#   --machine: as for integration/run_ovmf.sh (default: plain and smm)
#   --image: as for integration/run_ovmf.sh (default: all four)
#   efi-build-dir: images to boot (default: build/host/efi-build, built first)
# Each run's output is kept in build/soak-ovmf/run-N.log.
set -uo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=integration/qemu_common.sh
. integration/qemu_common.sh

runs=20
parse_repeat_options --runs runs 1 "$@"
[[ ${#machines[@]} -gt 0 ]] || machines=(plain smm)
# As options of run_ovmf.sh.
run_options=()
for machine in "${machines[@]}"; do run_options+=(--machine "$machine"); done
for image in "${images[@]}"; do run_options+=(--image "$image"); done
default_image_dir
if [[ ! -d $image_dir ]]; then
  echo "$0: $image_dir: directory not found" >&2
  exit 2
fi

logs=build/soak-ovmf
mkdir -p "$logs"
green=0
started=$(date +%s)
for ((run = 1; run <= runs; run++)); do
  log=$logs/run-$run.log
  integration/run_ovmf.sh "${run_options[@]}" "$image_dir" "$logs/work" >"$log" 2>&1
  status=$?
  # "image plain fv-board: 21 passed, 0 failed (4.2 s, tcg; ...)" -> "plain/fv-board 21/0 4.2 s tcg"
  line=$(sed -nE 's/^image ([a-z]+) ([a-z-]+): ([0-9]+) passed, ([0-9]+) failed \(([0-9.]+ s), ([a-z]+);.*/\1\/\2 \3\/\4 \5 \6/p' "$log" |
    paste -sd, - | sed 's/,/, /g')
  if [[ $status -eq 0 ]]; then
    green=$((green + 1))
    echo "run $run/$runs: passed: $line"
  else
    echo "run $run/$runs: FAILED: ${line:-no machine finished} (log: $log)"
    grep -E '^FAIL: ' "$log" | sed 's/^/    /'
  fi
done
elapsed=$(($(date +%s) - started))
echo "$green of $runs runs passed in $elapsed s (logs: $logs)"
[[ $green -eq $runs ]]
