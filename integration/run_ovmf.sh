#!/usr/bin/env bash
# Boots the real driver image on real firmware: QEMU q35 with Debian's OVMF,
# a FAT image (made with mtools) holding the harness as \EFI\BOOT\BOOTX64.EFI,
# UpdateLaunchDxe.efi, the same driver built for the QEMU board
# (UpdateLaunchDxeQemu.efi) and the sample update package. The harness reports on
# ConOut, which OVMF mirrors to the serial port; this script prints the check
# lines from the serial log and fails unless the closing line says 0 failed
# and the FAT image afterwards holds biosupdatepkg.efi with the package's bytes.
#
# usage: run_ovmf.sh <dir-with-efi-images> [work-dir]
#   The images are looked up in the directory itself and in its efi/ and
#   integration/ subdirectories (the layout of an efi build).
#   ULD_OVMF_TIMEOUT: seconds before the machine is stopped (default 90).
#   ULD_OVMF_TCG: when set, TCG even if /dev/kvm opens.
set -euo pipefail

readonly OVMF_CODE=/usr/share/OVMF/OVMF_CODE_4M.fd
readonly OVMF_VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
readonly TIMEOUT_SECONDS=${ULD_OVMF_TIMEOUT:-90}
export MTOOLS_SKIP_CHECK=1

if [[ $# -lt 1 || ! -d "$1" ]]; then
  echo "usage: $0 <dir-with-efi-images> [work-dir]" >&2
  exit 2
fi
image_dir=$(cd "$1" && pwd)
work=${2:-$image_dir/ovmf-run}

missing_tools() {
  local missing=()
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86_64)
  for t in mformat mmd mcopy; do command -v "$t" >/dev/null || missing+=("$t"); done
  [[ -r $OVMF_CODE && -r $OVMF_VARS ]] || missing+=("OVMF 4M images")
  command -v timeout >/dev/null || missing+=(timeout)
  echo "${missing[*]}"
}

missing=$(missing_tools)
if [[ -n $missing ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "real-firmware test skipped: missing $missing (run as root to install qemu-system-x86 ovmf mtools)"
    exit 0
  fi
  echo "installing qemu-system-x86 ovmf mtools (missing: $missing)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq qemu-system-x86 ovmf mtools >/dev/null
  missing=$(missing_tools)
  if [[ -n $missing ]]; then
    echo "real-firmware run failed: still missing $missing after installing" >&2
    exit 1
  fi
fi

find_image() {
  local name=$1
  for d in "$image_dir" "$image_dir/efi" "$image_dir/integration"; do
    if [[ -f $d/$name ]]; then
      echo "$d/$name"
      return
    fi
  done
  echo "real-firmware run failed: $name not found under $image_dir" >&2
  exit 1
}
driver=$(find_image UpdateLaunchDxe.efi)
qemu_driver=$(find_image UpdateLaunchDxeQemu.efi)
qemu_rt_driver=$(find_image UpdateLaunchDxeQemuRt.efi)
harness=$(find_image UldHarness.efi)
package=$(find_image UldSamplePackage.efi)

# Only the run's own files are removed, whatever directory was given.
mkdir -p "$work"
rm -f "$work"/{fat.img,OVMF_VARS_4M.fd,serial.log,serial.txt,qemu-kvm.log,qemu-tcg.log,biosupdatepkg.efi}
fat=$work/fat.img
serial=$work/serial.log

# A fresh 16 MiB FAT16 volume without a partition table (OVMF treats it as
# removable media and boots \EFI\BOOT\BOOTX64.EFI from it) and a fresh copy
# of the variable store.
make_disk() {
  rm -f "$fat"
  truncate -s 16M "$fat"
  mformat -i "$fat" -v ULDTEST ::
  mmd -i "$fat" ::/EFI ::/EFI/BOOT
  mcopy -i "$fat" "$harness" ::/EFI/BOOT/BOOTX64.EFI
  mcopy -i "$fat" "$driver" ::/UpdateLaunchDxe.efi
  mcopy -i "$fat" "$qemu_driver" ::/UpdateLaunchDxeQemu.efi
  mcopy -i "$fat" "$qemu_rt_driver" ::/UpdateLaunchDxeQemuRt.efi
  mcopy -i "$fat" "$package" ::/UldSamplePackage.efi
  cp "$OVMF_VARS" "$work/OVMF_VARS_4M.fd"
}

# Runs the machine once with accelerator $1; returns QEMU's status (124 on
# time-out), or 200 when KVM reported an internal error: some KVM variants
# (nested or paravirtual ones) open fine but cannot run firmware code, and
# QEMU then stops the guest without exiting.
run_machine() {
  local accel=$1 log=$work/qemu-$1.log
  make_disk
  : >"$serial"
  timeout --kill-after=5 "$TIMEOUT_SECONDS" qemu-system-x86_64 \
    -machine q35 -accel "$accel" -m 256 -smp 1 \
    -nodefaults -display none -no-reboot -nic none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE" \
    -drive if=pflash,format=raw,unit=1,file="$work/OVMF_VARS_4M.fd" \
    -drive if=none,id=esp,format=raw,file="$fat" \
    -device virtio-blk-pci,drive=esp,bootindex=0 \
    -serial file:"$serial" \
    >"$log" 2>&1 &
  local pid=$!
  if [[ $accel == kvm ]]; then
    while kill -0 "$pid" 2>/dev/null; do
      if grep -q 'KVM internal error' "$log"; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" || true
        return 200
      fi
      sleep 0.2
    done
  fi
  wait "$pid"
}

accel=tcg
if [[ -z ${ULD_OVMF_TCG:-} && -c /dev/kvm ]] && (exec 3<>/dev/kvm) 2>/dev/null; then
  accel=kvm
fi
start=$(date +%s.%N)
qemu_status=0
run_machine "$accel" || qemu_status=$?
if [[ $qemu_status -eq 200 ]]; then
  echo "KVM cannot run the firmware here ($(grep -m1 'KVM internal error' "$work/qemu-kvm.log")); using TCG"
  accel=tcg
  start=$(date +%s.%N)
  qemu_status=0
  run_machine tcg || qemu_status=$?
fi
end=$(date +%s.%N)
elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

# The serial console carries terminal control sequences and CR LF line ends.
clean=$work/serial.txt
sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[()][A-Za-z0-9]//g' -e 's/\r//g' "$serial" >"$clean" 2>/dev/null || : >"$clean"

echo "== real firmware: QEMU q35 + OVMF ($accel), ${elapsed} s"
grep -E '^(UldHarness:|PASS: |FAIL: |sample package: )' "$clean" | cut -c1-400 || true
closing=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$clean" | tail -n 1 || true)

failed=0
if [[ $qemu_status -eq 124 || $qemu_status -eq 137 ]]; then
  echo "FAIL: QEMU did not power off within ${TIMEOUT_SECONDS} s"
  failed=1
elif [[ $qemu_status -ne 0 ]]; then
  echo "FAIL: QEMU exited with status $qemu_status"
  sed -e 's/^/  qemu: /' "$work/qemu-$accel.log" | tail -n 20
  failed=1
fi
if [[ -z $closing ]]; then
  echo "FAIL: no closing line in the serial log ($serial)"
  failed=1
else
  echo "$closing"
  if [[ ! $closing =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]] || grep -q '^FAIL: ' "$clean"; then
    failed=1
  fi
fi

# What the guest wrote must have reached the disk image.
if mcopy -n -i "$fat" ::/biosupdatepkg.efi "$work/biosupdatepkg.efi" 2>/dev/null; then
  if cmp -s "$work/biosupdatepkg.efi" "$package"; then
    echo "PASS: host: FAT image holds biosupdatepkg.efi with the package's bytes"
  else
    echo "FAIL: host: biosupdatepkg.efi on the FAT image differs from the package"
    failed=1
  fi
else
  echo "FAIL: host: no biosupdatepkg.efi on the FAT image"
  failed=1
fi

if [[ $failed -ne 0 ]]; then
  echo "real-firmware run failed (serial log: $serial)"
  exit 1
fi
echo "real-firmware run passed"
