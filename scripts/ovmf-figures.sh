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

boots=5
machines=()
image_dir=
while [[ $# -gt 0 ]]; do
  case $1 in
    --boots)
      [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || {
        echo "$0: --boots needs a positive number" >&2
        exit 2
      }
      boots=$2
      shift 2
      ;;
    --machine)
      [[ $# -ge 2 ]] || {
        echo "$0: --machine needs a name" >&2
        exit 2
      }
      machines+=("$2")
      shift 2
      ;;
    -h | --help)
      sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "$0: unknown option '$1'" >&2
      exit 2
      ;;
    *)
      image_dir=$1
      shift
      ;;
  esac
done
[[ ${#machines[@]} -gt 0 ]] || machines=(plain smm secureboot)

if [[ -z $image_dir ]]; then
  image_dir=build/host/efi-build
  echo "building the images (host preset)"
  cmake --preset host >/dev/null && cmake --build --preset host -j 4 >/dev/null || {
    echo "build failed" >&2
    exit 1
  }
fi
fvtool=${ULD_FVTOOL:-$image_dir/../tools/fvtool/fvtool}
[[ -x $fvtool ]] || fvtool=build/host/tools/fvtool/fvtool
if [[ ! -x $fvtool || ! -d $image_dir ]]; then
  echo "$0: need $image_dir and fvtool (build the host preset)" >&2
  exit 2
fi
out=build/ovmf-figures
mkdir -p "$out"

code_image() {
  case $1 in
    plain) echo /usr/share/OVMF/OVMF_CODE_4M.fd ;;
    smm) echo /usr/share/OVMF/OVMF_CODE_4M.secboot.fd ;;
    secureboot) echo /usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd ;;
  esac
}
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
  code=$(code_image "$machine")
  alone=$out/$machine-fv-alone.fd
  if ! "$fvtool" insert --in "$code" --out "$alone" --driver "$driver" \
    --guid 82A58204-81CC-41F7-82FD-E86E097D1F43 --name UpdateLaunchDxe --depex "$depex" >"$out/$machine-fvtool.log" 2>&1; then
    echo "$machine: fvtool insert failed ($out/$machine-fvtool.log)"
    status=1
    continue
  fi
  ffs=$("$fvtool" --list "$alone" | sed -nE 's/.* size (0x[0-9a-f]+) 82A58204-81CC-41F7-82FD-E86E097D1F43 .*/\1/p' | head -n 1)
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
