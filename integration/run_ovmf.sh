#!/usr/bin/env bash
# Boots the real driver image on real firmware: QEMU q35 with Debian's OVMF,
# a FAT image (made with mtools) holding the harness as \EFI\BOOT\BOOTX64.EFI
# and every .efi image of the build in its root: UpdateLaunchDxe.efi, the
# same driver built for the QEMU board (UpdateLaunchDxeQemu.efi), the sample
# update packages and whatever else the build makes. The harness
# reports on ConOut, which OVMF mirrors to the serial port; this script prints
# the check lines from the serial log and fails unless the closing line says
# 0 failed and the FAT image afterwards holds biosupdatepkg.efi with the
# package's bytes.
#
# Three machines, each run on its own and reported separately:
#   plain       OVMF_CODE_4M.fd, no SMM
#   smm         OVMF_CODE_4M.secboot.fd (SMM build), smm=on, secure pflash;
#               Secure Boot not enrolled
#   secureboot  OVMF_CODE_4M.snakeoil.fd with Debian's test keys enrolled;
#               every image on the FAT image is signed with those keys,
#               except the one that must be refused
# The runner writes the machine's name to \UldMachine.txt, so checks know
# where they run.
#
# Four firmware images per machine, each booted on its own:
#   disk      the machine's code image as Debian ships it; the harness loads
#             the driver from the FAT image
#   fv-inert  the code image with the production driver's file inserted into
#             its DXE volume under a depex that never holds (FALSE): the
#             reference for fv-alone, same volume content, driver never run
#   fv-alone  the code image with the production driver (UpdateLaunchDxe.efi)
#             inserted into its DXE volume, where the DXE dispatcher starts it
#   fv-board  the code image with the QEMU board driver (UldBoardDxe.efi,
#             dispatched right before the driver) and the QEMU-board build
#             (UpdateLaunchDxeQemu.efi)
# The firmware images are built once per run with fvtool (tools/fvtool), in
# parallel, from the unsigned drivers: the DXE core dispatches drivers of its
# own volume without checking signatures. The runner writes the image's name
# to \UldImage.txt. OVMF's PCD tokens in the spaces the driver reads must be
# the same on the fv-alone boot as on the fv-inert one.
#
# usage: run_ovmf.sh [--machine NAME]... [--image NAME]... <dir-with-efi-images> [work-dir]
#   --machine: plain, smm or secureboot; may be repeated (default: all three)
#   --image: disk, fv-inert, fv-alone or fv-board; may be repeated (default:
#     all four)
#   The images are looked up in the directory itself and in its efi/ and
#   integration/ subdirectories (the layout of an efi build).
#   ULD_OVMF_TIMEOUT: seconds before a machine is stopped (default 90).
#   ULD_OVMF_FV_TIMEOUT: the same for the firmware images (default 40).
#   ULD_OVMF_TCG: when set, TCG even if /dev/kvm opens.
#   ULD_SNAKEOIL_PASSPHRASE: passphrase of the test key (Debian ships it with
#     the key; default "snakeoil").
#   ULD_FVTOOL: the firmware-image tool (default: tools/fvtool/fvtool of the
#     host build around the image directory, else build/host's).
# Each boot ends with a line "image MACHINE IMAGE: P passed, F failed", each
# machine with "machine NAME: P passed, F failed" (its boots summed); the
# last line sums them up.
set -euo pipefail

# shellcheck source=integration/qemu_common.sh
. "$(dirname "$0")/qemu_common.sh"
readonly run_name="real-firmware run"
readonly SNAKEOIL_KEY=/usr/share/ovmf/PkKek-1-snakeoil.key
readonly SNAKEOIL_CERT=/usr/share/ovmf/PkKek-1-snakeoil.pem
readonly TIMEOUT_SECONDS=${ULD_OVMF_TIMEOUT:-90}
# A firmware image boots in about 5 s; one whose DXE phase hangs must not
# hold the run for long.
readonly FV_TIMEOUT_SECONDS=${ULD_OVMF_FV_TIMEOUT:-40}
readonly ALL_MACHINES=(plain smm secureboot)
readonly ALL_IMAGES=(disk fv-inert fv-alone fv-board)
export MTOOLS_SKIP_CHECK=1

usage() {
  echo "usage: $0 [--machine plain|smm|secureboot]... [--image disk|fv-inert|fv-alone|fv-board]... <dir-with-efi-images> [work-dir]" >&2
  exit 2
}

machines=()
images=()
positional=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --machine | --image)
      [[ $# -ge 2 ]] || usage
      if [[ $1 == --machine ]]; then
        pick_one machine "$2" "${ALL_MACHINES[@]}"
        machines+=("$2")
      else
        pick_one image "$2" "${ALL_IMAGES[@]}"
        images+=("$2")
      fi
      shift 2
      ;;
    --machine=* | --image=*)
      set -- "${1%%=*}" "${1#*=}" "${@:2}"
      ;;
    *)
      other_word "$1"
      shift
      ;;
  esac
done
take_positional ovmf-run
[[ ${#machines[@]} -gt 0 ]] || machines=("${ALL_MACHINES[@]}")
[[ ${#images[@]} -gt 0 ]] || images=("${ALL_IMAGES[@]}")

missing_tools() {
  local missing=()
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86_64)
  for t in mformat mmd mcopy; do command -v "$t" >/dev/null || missing+=("$t"); done
  command -v timeout >/dev/null || missing+=(timeout)
  local m
  for m in "${machines[@]}"; do
    [[ -r $(machine_code "$m") && -r $(machine_vars "$m") ]] || missing+=("OVMF images of the $m machine")
    if [[ $m == secureboot ]]; then
      command -v sbsign >/dev/null || missing+=(sbsign)
      command -v openssl >/dev/null || missing+=(openssl)
      [[ -r $SNAKEOIL_KEY && -r $SNAKEOIL_CERT ]] || missing+=("OVMF test key")
    fi
  done
  echo "${missing[*]}"
}

missing=$(missing_tools)
if [[ -n $missing ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "real-firmware test skipped: missing $missing (run as root to install qemu-system-x86 ovmf mtools sbsigntool)"
    exit 0
  fi
  echo "installing qemu-system-x86 ovmf mtools sbsigntool openssl (missing: $missing)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq qemu-system-x86 ovmf mtools sbsigntool openssl >/dev/null
  missing=$(missing_tools)
  if [[ -n $missing ]]; then
    echo "real-firmware run failed: still missing $missing after installing" >&2
    exit 1
  fi
fi

# The images the harness needs; every other .efi image of the build goes
# onto the FAT image (and is signed) as well, so a new one needs no change
# here.
for required in UpdateLaunchDxe.efi UpdateLaunchDxeQemu.efi UpdateLaunchDxeQemuRt.efi UldSamplePackageLong.efi \
  UldBoardDxe.efi UpdateLaunchDxe.depex; do
  find_image "$required" >/dev/null
done
harness=$(find_image UldHarness.efi)
package=$(find_image UldSamplePackage.efi)
all_images=()
declare -A seen_image=()
for d in "$image_dir" "$image_dir/efi" "$image_dir/integration"; do
  for f in "$d"/*.efi; do
    [[ -f $f && -z ${seen_image[$(basename "$f")]:-} ]] || continue
    seen_image[$(basename "$f")]=1
    all_images+=("$f")
  done
done

mkdir -p "$work"
keydir=
cleanup() {
  if [[ -n $keydir ]]; then rm -rf "$keydir"; fi
}
trap cleanup EXIT

# Signs every image for the Secure Boot machine into $work/secureboot/signed.
# The test key's passphrase only reaches openssl through its environment,
# never a command line or the output; the key without it lives in a private
# temporary directory that is removed on exit.
sign_images() {
  local out=$1
  keydir=$(mktemp -d)
  chmod 700 "$keydir"
  local passphrase=${ULD_SNAKEOIL_PASSPHRASE:-snakeoil}
  if ! (umask 077 && ULD_SNAKEOIL_PASSPHRASE=$passphrase openssl pkey -in "$SNAKEOIL_KEY" \
    -passin env:ULD_SNAKEOIL_PASSPHRASE -out "$keydir/key.pem" 2>/dev/null); then
    echo "cannot open the OVMF test key (ULD_SNAKEOIL_PASSPHRASE)" >&2
    return 1
  fi
  mkdir -p "$out"
  local image
  for image in "${all_images[@]}"; do
    if ! sbsign --key "$keydir/key.pem" --cert "$SNAKEOIL_CERT" --output "$out/$(basename "$image")" "$image" \
      >/dev/null 2>"$out/sbsign.err"; then
      echo "sbsign of $(basename "$image") failed: $(cat "$out/sbsign.err")" >&2
      return 1
    fi
  done
  rm -rf "$keydir"
  keydir=
}

# A fresh 16 MiB FAT16 volume without a partition table (OVMF treats it as
# removable media and boots \EFI\BOOT\BOOTX64.EFI from it) and a fresh copy
# of the variable store. $1: machine, $2: its directory, $3: directory of the
# images to put there.
make_disk() {
  local machine=$1 dir=$2 images=$3 image=$4 fat=$2/fat.img
  rm -f "$fat"
  truncate -s 16M "$fat"
  mformat -i "$fat" -v ULDTEST ::
  mmd -i "$fat" ::/EFI ::/EFI/BOOT
  mcopy -i "$fat" "$images/UldHarness.efi" ::/EFI/BOOT/BOOTX64.EFI
  local file
  for file in "$images"/*.efi; do
    [[ $(basename "$file") == UldHarness.efi ]] || mcopy -i "$fat" "$file" "::/$(basename "$file")"
  done
  # The unsigned build, which the Secure Boot machine must refuse.
  mcopy -i "$fat" "$package" ::/UldSamplePackageUnsigned.efi
  printf '%s\n' "$machine" >"$dir/UldMachine.txt"
  mcopy -i "$fat" "$dir/UldMachine.txt" ::/UldMachine.txt
  printf '%s\n' "$image" >"$dir/UldImage.txt"
  mcopy -i "$fat" "$dir/UldImage.txt" ::/UldImage.txt
  cp "$(machine_vars "$machine")" "$dir/vars.fd"
}

# Runs machine $1 once with accelerator $2; returns QEMU's status (124 on
# time-out), or 200 when KVM cannot run this machine: some KVM variants
# (nested or paravirtual ones) open fine but cannot run firmware code (QEMU
# then reports an internal error and stops the guest without exiting), or
# refuse SMM at start-up.
run_machine() {
  local machine=$1 accel=$2 dir=$3 images=$4 image=$5 code=$6
  local log=$dir/qemu-$accel.log serial=$dir/serial.log
  make_disk "$machine" "$dir" "$images" "$image"
  : >"$serial"
  # shellcheck disable=SC2046 # the machine options are words on purpose
  local limit=$TIMEOUT_SECONDS
  [[ $image == disk ]] || limit=$FV_TIMEOUT_SECONDS
  timeout --kill-after=5 "$limit" qemu-system-x86_64 \
    $(machine_options "$machine") -accel "$accel" -m 256 -smp 1 \
    -nodefaults -display none -no-reboot -nic none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    -drive if=none,id=esp,format=raw,file="$dir/fat.img" \
    -device virtio-blk-pci,drive=esp,bootindex=0 \
    -serial file:"$serial" \
    >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [[ $accel == kvm ]] && grep -q "$KVM_CANNOT" "$log" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" || true
      return 200
    fi
    # OVMF's exception handler prints the fault and halts for good.
    if grep -aq "$CPU_EXCEPTION" "$serial" 2>/dev/null; then
      sleep 0.5 # the rest of the dump
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" || true
      return 201
    fi
    sleep 0.2
  done
  local status=0
  wait "$pid" || status=$?
  if [[ $accel == kvm && $status -ne 0 ]] && grep -q "$KVM_CANNOT" "$log" 2>/dev/null; then
    return 200
  fi
  return $status
}
readonly KVM_CANNOT='KVM internal error\|not supported by this hypervisor'
readonly CPU_EXCEPTION='!!!! X64 Exception'

first_accel=tcg
if [[ -z ${ULD_OVMF_TCG:-} && -c /dev/kvm ]] && (exec 3<>/dev/kvm) 2>/dev/null; then
  first_accel=kvm
fi

# ---- Firmware images: the machine's code image with drivers inserted into
# its DXE volume.
wants_firmware_images=0
for image in "${images[@]}"; do
  [[ $image == disk ]] || wants_firmware_images=1
done
fvtool=
if [[ $wants_firmware_images -eq 1 ]]; then
  fvtool=$(find_fvtool)
fi

# Starts the build of every firmware image of the run in the background;
# wait_firmware_image waits for one and reports its failure.
declare -A firmware_pid=()
start_firmware_images() {
  [[ -n $fvtool ]] || return 0
  mkdir -p "$work/firmware"
  local machine image out
  local driver board qemu_driver depex
  driver=$(find_image UpdateLaunchDxe.efi)
  qemu_driver=$(find_image UpdateLaunchDxeQemu.efi)
  board=$(find_image UldBoardDxe.efi)
  depex=$(find_image UpdateLaunchDxe.depex)
  # FALSE, END: the dispatcher never starts the file.
  printf '\x07\x08' >"$work/firmware/never.depex"
  for machine in "${machines[@]}"; do
    for image in "${images[@]}"; do
      out=$work/firmware/$machine-$image.fd
      rm -f "$out" "$out.log"
      case $image in
        fv-inert)
          fv_insert_driver "$(machine_code "$machine")" "$out" "$driver" "$work/firmware/never.depex" >"$out.log" 2>&1 &
          ;;
        fv-alone)
          fv_insert_driver "$(machine_code "$machine")" "$out" "$driver" "$depex" >"$out.log" 2>&1 &
          ;;
        fv-board)
          fv_insert_board "$(machine_code "$machine")" "$out" "$board" "$qemu_driver" "$depex" >"$out.log" 2>&1 &
          ;;
        *) continue ;;
      esac
      firmware_pid[$machine-$image]=$!
    done
  done
}
# Waits for one firmware image: sets firmware_path, or returns 1 with the
# reason in firmware_error.
wait_firmware_image() {
  local key=$1-$2 out=$work/firmware/$1-$2.fd
  firmware_path=
  firmware_error=
  if [[ -z $fvtool ]]; then
    firmware_error="fvtool not found (ULD_FVTOOL, or build the host preset)"
    return 1
  fi
  local status=0
  wait "${firmware_pid[$key]}" || status=$?
  if [[ $status -ne 0 || ! -s $out ]]; then
    firmware_error="fvtool insert failed ($status): $(tail -n 3 "$out.log" | tr '\n' ' ')"
    return 1
  fi
  firmware_path=$out
}
start_firmware_images

# Boots one machine with one firmware image and reports it; sets
# boot_passed/boot_failed/boot_seconds/boot_accel.
run_one() {
  local machine=$1 image=$2 dir=$work/$1 images=$image_dir expected=$package code
  [[ $image == disk ]] || dir=$work/$1-$2
  boot_passed=0
  boot_failed=0
  boot_seconds=0
  boot_accel=$first_accel
  echo "== real firmware: $machine machine, $image image"
  if [[ $image == disk ]]; then
    code=$(machine_code "$machine")
  elif wait_firmware_image "$machine" "$image"; then
    code=$firmware_path
  else
    echo "FAIL: host: building the $image firmware image: $firmware_error"
    boot_failed=1
    return
  fi
  # Only the run's own files are removed, whatever directory was given.
  mkdir -p "$dir"
  rm -rf "$dir"/{fat.img,vars.fd,serial.log,serial.txt,qemu-kvm.log,qemu-tcg.log,biosupdatepkg.efi,UldMachine.txt,UldImage.txt,signed,unsigned}
  if [[ $machine == secureboot ]]; then
    if ! sign_images "$dir/signed"; then
      echo "FAIL: host: signing the images failed"
      boot_failed=1
      return
    fi
    images=$dir/signed
    expected=$images/UldSamplePackage.efi
  fi
  # make_disk looks the images up by name in one directory.
  if [[ $images == "$image_dir" ]]; then
    images=$dir/unsigned
    mkdir -p "$images"
    cp "${all_images[@]}" "$images/"
  fi

  local accel=$first_accel qemu_status=0 start end elapsed
  start=$(date +%s.%N)
  run_machine "$machine" "$accel" "$dir" "$images" "$image" "$code" || qemu_status=$?
  if [[ $qemu_status -eq 200 ]]; then
    echo "KVM cannot run the $machine machine here ($(grep -m1 "$KVM_CANNOT" "$dir/qemu-kvm.log")); using TCG"
    accel=tcg
    first_accel=tcg
    start=$(date +%s.%N)
    qemu_status=0
    run_machine "$machine" tcg "$dir" "$images" "$image" "$code" || qemu_status=$?
  fi
  end=$(date +%s.%N)
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  boot_seconds=$elapsed
  boot_accel=$accel

  # The serial console carries terminal control sequences and CR LF line ends.
  local serial=$dir/serial.log clean=$dir/serial.txt
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[()][A-Za-z0-9]//g' -e 's/\r//g' "$serial" >"$clean" 2>/dev/null ||
    : >"$clean"

  echo "QEMU q35 + $(basename "$code") ($accel), ${elapsed} s"
  grep -E '^(UldHarness:|PASS: |FAIL: |sample package: )' "$clean" | cut -c1-400 || true
  local closing
  closing=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$clean" | tail -n 1 || true)

  if [[ $qemu_status -eq 201 ]]; then
    echo "FAIL: the firmware stopped with a CPU exception: $(grep -a -m1 "$CPU_EXCEPTION" "$clean")"
    grep -a -m1 '^!!!! Find image' "$clean" | sed 's/^/  /' || true
    boot_failed=$((boot_failed + 1))
  elif [[ $qemu_status -eq 124 || $qemu_status -eq 137 ]]; then
    echo "FAIL: QEMU did not power off within $([[ $image == disk ]] && echo "$TIMEOUT_SECONDS" || echo "$FV_TIMEOUT_SECONDS") s"
    boot_failed=$((boot_failed + 1))
  elif [[ $qemu_status -ne 0 ]]; then
    echo "FAIL: QEMU exited with status $qemu_status"
    sed -e 's/^/  qemu: /' "$dir/qemu-$accel.log" | tail -n 20
    boot_failed=$((boot_failed + 1))
  fi
  if [[ -z $closing ]]; then
    # The boot never reached the boot manager, or the harness stopped.
    echo "FAIL: no closing line in the serial log ($serial)"
    boot_failed=$((boot_failed + 1))
  else
    echo "$closing"
    local guest_passed guest_failed
    read -r guest_passed _ guest_failed _ <<<"$closing"
    boot_passed=$((boot_passed + guest_passed))
    boot_failed=$((boot_failed + guest_failed))
    # A FAIL line the closing count missed still fails the run.
    local fail_lines
    fail_lines=$(grep -c '^FAIL: ' "$clean" || true)
    if [[ $fail_lines -gt $guest_failed ]]; then
      boot_failed=$((boot_failed + fail_lines - guest_failed))
    fi
  fi

  # What the guest wrote must have reached the disk image (fv-inert has no
  # driver to write it).
  if [[ $image == fv-inert ]]; then
    :
  elif mcopy -n -i "$dir/fat.img" ::/biosupdatepkg.efi "$dir/biosupdatepkg.efi" 2>/dev/null; then
    if cmp -s "$dir/biosupdatepkg.efi" "$expected"; then
      echo "PASS: host: FAT image holds biosupdatepkg.efi with the package's bytes"
      boot_passed=$((boot_passed + 1))
    else
      echo "FAIL: host: biosupdatepkg.efi on the FAT image differs from the package"
      boot_failed=$((boot_failed + 1))
    fi
  else
    echo "FAIL: host: no biosupdatepkg.efi on the FAT image"
    boot_failed=$((boot_failed + 1))
  fi
  echo "image $machine $image: $boot_passed passed, $boot_failed failed (${elapsed} s, $accel; serial log: $serial)"
}

# The PCD token lines a boot printed (CheckPcdDigest), sorted.
pcd_tokens() {
  grep -a '^pcd-token ' "$1" 2>/dev/null | sort
}

summary=()
any_failed=0
for machine in "${machines[@]}"; do
  machine_passed=0
  machine_failed=0
  machine_seconds=0
  for image in "${images[@]}"; do
    run_one "$machine" "$image"
    machine_passed=$((machine_passed + boot_passed))
    machine_failed=$((machine_failed + boot_failed))
    machine_seconds=$(awk -v a="$machine_seconds" -v b="$boot_seconds" 'BEGIN { printf "%.1f", a + b }')
  done
  # The driver alone must leave OVMF's PCD database as the same image holds
  # it when the driver never runs.
  if [[ " ${images[*]} " == *" fv-inert "* && " ${images[*]} " == *" fv-alone "* ]]; then
    inert_tokens=$(pcd_tokens "$work/$machine-fv-inert/serial.txt")
    alone_tokens=$(pcd_tokens "$work/$machine-fv-alone/serial.txt")
    if [[ -z $inert_tokens || -z $alone_tokens ]]; then
      echo "FAIL: host: $machine fv-alone: no PCD token lines to compare (fv-inert $(wc -l <<<"$inert_tokens"), fv-alone $(wc -l <<<"$alone_tokens"))"
      machine_failed=$((machine_failed + 1))
    elif [[ $inert_tokens == "$alone_tokens" ]]; then
      echo "PASS: host: $machine fv-alone: OVMF's PCD tokens as without the driver ($(wc -l <<<"$alone_tokens") tokens)"
      machine_passed=$((machine_passed + 1))
    else
      echo "FAIL: host: $machine fv-alone: OVMF's PCD tokens differ from the fv-inert boot's:"
      diff <(echo "$inert_tokens") <(echo "$alone_tokens") | grep '^[<>]' | sed -e 's/^</  fv-inert:/' -e 's/^>/  fv-alone:/'
      machine_failed=$((machine_failed + 1))
    fi
  fi
  echo "machine $machine: $machine_passed passed, $machine_failed failed (${machine_seconds} s, $boot_accel; serial log: $work/$machine*/serial.log)"
  summary+=("$machine $machine_passed/$machine_failed")
  [[ $machine_failed -eq 0 && $machine_passed -gt 0 ]] || any_failed=1
done

if [[ $any_failed -ne 0 ]]; then
  echo "real-firmware run failed (passed/failed: ${summary[*]})"
  exit 1
fi
echo "real-firmware run passed (passed/failed: ${summary[*]})"
