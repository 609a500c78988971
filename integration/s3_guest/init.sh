#!/bin/busybox sh
# The S3 guest's /init: prints the root-complex registers the driver records
# in the boot script, suspends to RAM, and prints them again after the wake.
# The host wakes the machine through QMP and compares the two sets of lines.
/bin/busybox mkdir -p /proc /sys /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
bb=/bin/busybox

# The SPI dwords the driver records, as offsets into the root-complex block.
offsets="3890 3894 3898 389C 38C4 38C8"
# Written here and recorded by nobody: a wake that zeroes the block must
# clear it, or the comparison of the recorded dwords proves nothing.
control=38A0
control_value=0x5AA5C33C

lpc_config=/sys/bus/pci/devices/0000:00:1f.0/config

# RCBA (0:31.0 register 0xF0) as a hexadecimal dword; bit 0 is the decode
# enable, without which the block reads zeros as an unmapped range does.
rcba() {
  $bb od -A n -t x4 -j 240 -N 4 "$lpc_config" | $bb tr -d ' '
}

report() {
  phase=$1
  reg=$(rcba)
  echo "S3GUEST $phase rcba=0x$reg"
  base=$(( 0x$reg & 0xFFFFC000 ))
  line="S3GUEST $phase regs"
  for o in $offsets $control; do
    v=$($bb devmem $(( base + 0x$o )) 32)
    line="$line $o=$v"
  done
  echo "$line"
}

reg=$(rcba)
$bb devmem $(( (0x$reg & 0xFFFFC000) + 0x$control )) 32 $control_value
report before
echo "S3GUEST suspending"
echo mem > /sys/power/state
echo "S3GUEST woke status=$?"
report after
echo "S3GUEST stats $($bb cat /sys/power/suspend_stats/success) $($bb cat /sys/power/suspend_stats/fail)"
echo "S3GUEST done"
$bb poweroff -f
