#!/usr/bin/env bash
# A real S3 suspend and resume on QEMU q35 with Debian's OVMF: the firmware
# image with the QEMU board driver and the QEMU-board build of the driver in
# its DXE volume (built with fvtool) boots a Linux guest (Debian's kernel,
# an initramfs of Debian's static busybox). The guest prints the six SPI
# dwords of the root-complex block that the driver records in the S3 boot
# script, suspends to RAM, is woken through QMP, and prints them again.
# QEMU zeroes the whole root-complex block on wake, so a value there after
# resume can only come from the boot script's replay.
#
# Checks per machine:
#   - RCBA (0:31.0 register 0xF0) decodes before and after (an unmapped
#     block reads zeros too);
#   - the guest's control dword (RCBA + 0x38A0, written by the guest and
#     recorded by nobody) is zero after the wake: the wake cleared the block,
#     so equal values cannot be left-overs;
#   - Linux came back: /sys/power/suspend_stats success 1, fail 0;
#   - --expect replayed (default): at least one of the six dwords is set
#     before the suspend and all six read the same after the resume;
#     --expect lost: they were set before and read zero after (the driver's
#     entries were not replayed), for a negative control with another
#     driver build (--driver).
#
# usage: s3_roundtrip.sh [--machine plain|smm]... [--expect replayed|lost]
#                        [--driver FILE.efi] <dir-with-efi-images> [work-dir]
#   The images (UldBoardDxe.efi, UpdateLaunchDxeQemu.efi,
#   UpdateLaunchDxe.depex) are looked up as run_ovmf.sh does.
#   --driver: boot this build of the driver instead of UpdateLaunchDxeQemu.efi.
#   ULD_S3_CACHE: where the kernel is kept (default build/s3-guest of the
#     repository); fetched with apt-get download on first use.
#   ULD_S3_TIMEOUT: seconds before a machine is stopped (default 90).
#   ULD_FVTOOL: the firmware-image tool (default: build/host's).
# Each machine ends with "s3 MACHINE: PASS ..." or "s3 MACHINE: FAIL ...";
# the status is 0 only when every machine passed.
set -euo pipefail

# shellcheck source=integration/qemu_common.sh
. "$(dirname "$0")/qemu_common.sh"
readonly run_name="s3 round trip"
readonly TIMEOUT_SECONDS=${ULD_S3_TIMEOUT:-90}
readonly SPI_OFFSETS=(3890 3894 3898 389C 38C4 38C8)
readonly CONTROL_OFFSET=38A0
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

usage() {
  echo "usage: $0 [--machine plain|smm]... [--expect replayed|lost] [--driver FILE.efi] <dir-with-efi-images> [work-dir]" >&2
  exit 2
}

machines=()
expect=replayed
driver_override=
positional=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --machine)
      [[ $# -ge 2 ]] || usage
      pick_one machine "$2" plain smm
      machines+=("$2")
      shift 2
      ;;
    --expect)
      [[ $# -ge 2 && ($2 == replayed || $2 == lost) ]] || usage
      expect=$2
      shift 2
      ;;
    --driver)
      [[ $# -ge 2 && -f $2 ]] || {
        echo "$0: --driver needs an existing file" >&2
        exit 2
      }
      driver_override=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2
      ;;
    *)
      other_word "$1"
      shift
      ;;
  esac
done
take_positional s3-run
[[ ${#machines[@]} -gt 0 ]] || machines=(plain smm)
mkdir -p "$work"
work=$(cd "$work" && pwd)

for tool in qemu-system-x86_64 python3 timeout dpkg-deb; do
  command -v "$tool" >/dev/null || {
    echo "s3 round trip skipped: $tool missing"
    exit 0
  }
done
# The initramfs has no libraries: busybox must be the static build.
busybox=/bin/busybox
if [[ ! -x $busybox || $(LC_ALL=C ldd "$busybox" 2>&1 || true) != *"not a dynamic"* ]]; then
  echo "s3 round trip skipped: Debian's busybox-static is not installed"
  exit 0
fi

board=$(find_image UldBoardDxe.efi)
depex=$(find_image UpdateLaunchDxe.depex)
driver=${driver_override:-$(find_image UpdateLaunchDxeQemu.efi)}
fvtool=$(find_fvtool)
[[ -n $fvtool ]] || {
  echo "s3 round trip failed: fvtool not found (ULD_FVTOOL, or build the host preset)" >&2
  exit 1
}

# The guest: the kernel (cached), and an initramfs rebuilt each run from
# the guest script, so a change to it needs no cache clean-up.
cache=${ULD_S3_CACHE:-$root/build/s3-guest}
kernel_status=0
kernel=$("$here/s3_guest/fetch_kernel.sh" "$cache") || kernel_status=$?
if [[ $kernel_status -ne 0 ]]; then
  echo "s3 round trip skipped: no guest kernel (status $kernel_status)"
  exit 0
fi
initramfs=$work/initramfs.cpio
python3 "$here/s3_guest/make_initramfs.py" "$busybox" "$here/s3_guest/init.sh" "$initramfs"

# Firmware images, built in parallel before the first boot.
declare -A fv_pid=()
for machine in "${machines[@]}"; do
  out=$work/$machine-fv-board.fd
  rm -f "$out"
  fv_insert_board "$(machine_code "$machine")" "$out" "$board" "$driver" "$depex" >"$out.log" 2>&1 &
  fv_pid[$machine]=$!
done

# The value of "OFFSET=VALUE" for OFFSET in a "S3GUEST PHASE regs ..." line.
reg_of() {
  local line=$1 offset=$2 word
  for word in $line; do
    if [[ $word == "$offset="* ]]; then
      echo "${word#*=}"
      return
    fi
  done
}

# Boots one machine, suspends and wakes it, checks the guest's lines.
# Sets verdict and detail.
run_machine() {
  local machine=$1 dir=$work/$1 code=$work/$1-fv-board.fd
  verdict=FAIL
  detail=
  mkdir -p "$dir"
  rm -f "$dir"/{vars.fd,serial.log,qmp.sock,qemu.log,qmp.log}
  if ! wait "${fv_pid[$machine]}" || [[ ! -s $code ]]; then
    detail="fvtool insert failed: $(tail -n 3 "$code.log" | tr '\n' ' ')"
    return
  fi
  cp "$(machine_vars "$machine")" "$dir/vars.fd"
  # KVM on this kind of host cannot run OVMF; TCG always.
  # shellcheck disable=SC2046 # the machine options are words on purpose
  timeout --kill-after=5 "$TIMEOUT_SECONDS" qemu-system-x86_64 \
    $(machine_options "$machine") -accel tcg -m 512 -smp 1 -global ICH9-LPC.disable_s3=0 \
    -nodefaults -display none -no-reboot -nic none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    -kernel "$kernel" -initrd "$initramfs" \
    -append "console=ttyS0 mem_sleep_default=deep no_console_suspend iomem=relaxed quiet" \
    -serial file:"$dir/serial.log" -qmp unix:"$dir/qmp.sock",server=on,wait=off \
    >"$dir/qemu.log" 2>&1 &
  local qemu=$!
  local qmp_status=0
  python3 "$here/s3_guest/qmp_wake.py" "$dir/qmp.sock" "$TIMEOUT_SECONDS" >"$dir/qmp.log" 2>&1 || qmp_status=$?
  local qemu_status=0
  wait "$qemu" || qemu_status=$?
  detail="$(grep -o 'suspended after [0-9.]* s' "$dir/qmp.log" || true)"
  if [[ $qmp_status -ne 0 ]]; then
    detail="the guest never suspended ($(tail -n 1 "$dir/qmp.log")); qemu status $qemu_status"
    return
  fi
  # The guest's lines; OVMF's console escapes may precede the first.
  local lines
  lines=$(tr -d '\r' <"$dir/serial.log" | grep -ao 'S3GUEST .*' || true)
  local before after rcba_before rcba_after stats
  before=$(grep -m1 '^S3GUEST before regs' <<<"$lines" || true)
  after=$(grep -m1 '^S3GUEST after regs' <<<"$lines" || true)
  rcba_before=$(grep -m1 '^S3GUEST before rcba=' <<<"$lines" | sed 's/.*rcba=//' || true)
  rcba_after=$(grep -m1 '^S3GUEST after rcba=' <<<"$lines" | sed 's/.*rcba=//' || true)
  stats=$(grep -m1 '^S3GUEST stats' <<<"$lines" | sed 's/^S3GUEST stats //' || true)
  if [[ -z $before || -z $after || -z $stats || -z $rcba_before || -z $rcba_after ]]; then
    detail="$detail; the guest did not report both phases (see $dir/serial.log)"
    return
  fi
  local o b a set=0 same=0 zero=0 table=""
  for o in "${SPI_OFFSETS[@]}"; do
    b=$(reg_of "$before" "$o")
    a=$(reg_of "$after" "$o")
    if [[ ! $b =~ ^0x[0-9A-Fa-f]+$ || ! $a =~ ^0x[0-9A-Fa-f]+$ ]]; then
      detail="$detail; the guest's dword $o is unreadable ($b/$a)"
      return
    fi
    table="$table $o=$b/$a"
    ((b != 0)) && set=$((set + 1))
    ((a == b)) && same=$((same + 1))
    ((a == 0)) && zero=$((zero + 1))
  done
  detail="$detail; rcba $rcba_before/$rcba_after; before/after$table"
  detail="$detail; control $(reg_of "$before" $CONTROL_OFFSET)/$(reg_of "$after" $CONTROL_OFFSET); suspend_stats $stats"
  if [[ ! $rcba_before =~ ^0x[0-9A-Fa-f]+$ || ! $rcba_after =~ ^0x[0-9A-Fa-f]+$ ]]; then
    detail="$detail; RCBA unreadable"
    return
  fi
  if ((!(rcba_before & 1) || !(rcba_after & 1) || (rcba_before & ~0x3FFF) != (rcba_after & ~0x3FFF))); then
    detail="$detail; RCBA does not decode the same block before and after"
    return
  fi
  local control_before control_after
  control_before=$(reg_of "$before" $CONTROL_OFFSET)
  control_after=$(reg_of "$after" $CONTROL_OFFSET)
  if [[ ! $control_before =~ ^0x[0-9A-Fa-f]+$ || ! $control_after =~ ^0x[0-9A-Fa-f]+$ ]] ||
    ((control_after != 0 || control_before == 0)); then
    detail="$detail; the wake did not clear the guest's control dword: equal values would prove nothing"
    return
  fi
  if [[ $stats != "1 0" ]]; then
    detail="$detail; Linux did not come back from the suspend once"
    return
  fi
  if ((set == 0)); then
    detail="$detail; none of the six dwords is set before the suspend: nothing to replay"
    return
  fi
  case $expect in
    replayed)
      if ((same != 6)); then
        detail="$detail; $((6 - same)) of the six dwords differ after the resume"
        return
      fi
      ;;
    lost)
      if ((zero != 6)); then
        detail="$detail; $((6 - zero)) of the six dwords came back, none expected"
        return
      fi
      ;;
  esac
  verdict=PASS
}

failed=0
for machine in "${machines[@]}"; do
  start=$(date +%s.%N)
  run_machine "$machine"
  seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  echo "s3 $machine: $verdict (expect $expect, ${seconds} s) $detail"
  [[ $verdict == PASS ]] || failed=$((failed + 1))
done
exit $((failed == 0 ? 0 : 1))
