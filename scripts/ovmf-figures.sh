#!/usr/bin/env bash
# Figures of the driver in OVMF's firmware image (a measurement, not a test):
#   - its entry time in TSC ticks (the board driver's note of the driver's
#     load to its protocol install) and as a share of the DXE phase (the
#     board driver's entry to the DXE core's call of the boot manager), the
#     median of N boots of the fv-board image per machine;
#   - its FFS file size in the DXE volume and what it adds to the compressed
#     section (the fv-alone image against Debian's code image), per machine.
#
# usage: scripts/ovmf-figures.sh [--boots N] [--machine NAME]... [efi-build-dir]
#   --boots: boots per machine (default 5)
#   --machine: plain, smm or secureboot (default: all three)
#   efi-build-dir: images to use (default: build/host/efi-build, built first)
# Each boot's output is kept in build/ovmf-figures/.
set -uo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=integration/qemu_common.sh
. integration/qemu_common.sh

boots=5
parse_repeat_options --boots boots 0 "$@"
[[ ${#machines[@]} -gt 0 ]] || machines=(plain smm secureboot)
default_image_dir
fvtool=$(find_fvtool)
if [[ -z $fvtool || ! -d $image_dir ]]; then
  echo "$0: need $image_dir and fvtool (build the host preset)" >&2
  exit 2
fi
out=build/ovmf-figures
mkdir -p "$out"

# The LZMA section's size (the compressed DXE and PEI volumes) in an image.
compressed_size() {
  "$fvtool" --list "$1" | sed -nE 's/.*GUID_DEFINED EE4E5898-3914-4259-9D6E-DC7BD79403CF \(LZMA\) size (0x[0-9a-f]+).*/\1/p' |
    head -n 1
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

driver=$image_dir/efi/UpdateLaunchDxe.efi
depex=$image_dir/efi/UpdateLaunchDxe.depex
status=0
printf '%-11s %14s %16s %8s %10s %12s %s\n' machine "entry ticks" "DXE phase ticks" share "FFS bytes" "adds (LZMA)" "boots"
for machine in "${machines[@]}"; do
  code=$(machine_code "$machine")
  alone=$out/$machine-fv-alone.fd
  if ! fv_insert_driver "$code" "$alone" "$driver" "$depex" >"$out/$machine-fvtool.log" 2>&1; then
    echo "$machine: fvtool insert failed ($out/$machine-fvtool.log)"
    status=1
    continue
  fi
  ffs=$("$fvtool" --list "$alone" | sed -nE "s/.* size (0x[0-9a-f]+) $DRIVER_FILE_GUID .*/\\1/p" | head -n 1)
  before=$(compressed_size "$code")
  after=$(compressed_size "$alone")

  entries=()
  dxes=()
  shares=()
  for ((boot = 1; boot <= boots; boot++)); do
    log=$out/$machine-boot-$boot.log
    integration/run_ovmf.sh --machine "$machine" --image fv-board "$image_dir" "$out/work" >"$log" 2>&1
    # "...; figures entry 12337130 dxe 2234977420 (bds entry)"
    line=$(sed -nE 's/.*; figures entry ([0-9]+) dxe ([0-9]+) \((.*)\)$/\1 \2 \3/p' "$log" | head -n 1)
    if [[ -z $line ]]; then
      echo "$machine boot $boot: no figures line (log: $log)"
      status=1
      continue
    fi
    read -r entry dxe source <<<"$line"
    entries+=("$entry")
    dxes+=("$dxe")
    # The share in millionths, each boot's own.
    shares+=("$((entry * 1000000 / dxe))")
  done
  if [[ ${#entries[@]} -eq 0 ]]; then
    continue
  fi
  entry_median=$(printf '%s\n' "${entries[@]}" | median)
  dxe_median=$(printf '%s\n' "${dxes[@]}" | median)
  share_median=$(printf '%s\n' "${shares[@]}" | median)
  printf '%-11s %14s %16s %7s%% %10d %12d %s\n' "$machine" "$entry_median" "$dxe_median" \
    "$(awk -v s="$share_median" 'BEGIN { printf "%.3f", s / 10000 }')" "$((ffs))" "$((after - before))" \
    "${#entries[@]} (DXE phase to the ${source:-?})"
done
exit $status
