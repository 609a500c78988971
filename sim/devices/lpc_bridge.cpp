/*
 * Keeps the bridge's configuration registers and turns their base and enable bits into live
 * windows on the bus. The constructor sets write masks and reset values, OnAttach decodes them for
 * the first time, and later configuration writes that touch a decoder register decode again. The
 * two region ids carry the result between calls, with kNoRegion standing for a window that is not
 * mapped.
 */
#include "sim/devices/lpc_bridge.h"

#include <cstdio>
#include <string>

namespace sim {
namespace {
constexpr uint16_t kPmBaseMask = 0xFF80;
constexpr uint8_t kAcpiEnable = 0x80;
constexpr uint8_t kBiosSticky = 0x22;  // BLE and SMM_BWP: set once, cleared only by reset
constexpr uint32_t kRcbaBaseMask = 0xFFFFC000;
constexpr uint32_t kRcbaEnable = 0x1;

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Overlap of two half-open ranges, so wide or partial accesses count too. A 4-byte write at 0x40
// touches PMBASE but ends just before ACPI_CNTL at 0x44.
bool Touches(uint32_t offset, uint32_t width, uint32_t reg, uint32_t reg_width) {
  return offset < reg + reg_width && reg < offset + width;
}
}  // namespace

LpcBridge::LpcBridge(const LpcOptions &options, std::shared_ptr<PmTimer> timer, std::shared_ptr<RootComplexBlock> rcrb)
    : PciFunction(options.vendor_id, options.device_id, options.revision, 0x060100, 0x80),
      timer_(std::move(timer)),
      rcrb_(std::move(rcrb)) {
  // Everything this model does not describe is reserved: reads 0, keeps 0.
  for (uint32_t offset = 0x10; offset < 0x1000; offset += 4) {
    SetReadOnly(offset, 4, 0xFFFFFFFF);
  }
  SetReadOnly(0x04, 2, 0xFFFF);
  Set(0x04, 2, 0x0007);  // I/O, memory and bus master always on
  Set(0x06, 2, 0x0210);  // capabilities list, medium DEVSEL timing

  // These calls open single registers again after the blanket lock above, so they must come after
  // it.
  HardWire(PMBASE, 4, 0x00000001);
  SetWritable(PMBASE, 2, kPmBaseMask);
  Set(PMBASE, 2, (options.pmbase & kPmBaseMask) | 1u);
  SetWritable(ACPI_CNTL, 1, 0x87);
  Set(ACPI_CNTL, 1, options.acpi_cntl & 0x87u);
  SetWritable(BIOS_CNTL, 1, 0x2F);
  Set(BIOS_CNTL, 1, options.bios_cntl & 0x2Fu);
  // Lock bits already set in the reset value count as set, so later writes cannot clear them
  // either.
  bios_sticky_ = options.bios_cntl & kBiosSticky;
  SetWritable(RCBA, 4, kRcbaBaseMask | kRcbaEnable);
  Set(RCBA, 4, options.rcba & (kRcbaBaseMask | kRcbaEnable));
}

// Asks the bus and not the registers, so a window that is enabled but could not be placed reports
// false. The output is written only on success.
bool LpcBridge::TimerDecoded(uint16_t *port) const {
  if (AttachedBus() == nullptr || !AttachedBus()->IsMapped(timer_region_)) return false;
  *port = static_cast<uint16_t>(AttachedBus()->RegionBase(timer_region_));
  return true;
}

bool LpcBridge::RcbaDecoded(uint64_t *base) const {
  if (AttachedBus() == nullptr || !AttachedBus()->IsMapped(rcba_region_)) return false;
  *base = AttachedBus()->RegionBase(rcba_region_);
  return true;
}

void LpcBridge::OnAttach() { Decode(); }

void LpcBridge::OnConfigWrite(uint32_t offset, uint32_t width) {
  if (Touches(offset, width, BIOS_CNTL, 1)) {
    // Sticky bits are collected first and then put back over the written value: once BLE (0x02) is
    // set, writing 0x01 reads back as 0x03.
    bios_sticky_ |= static_cast<uint8_t>(Get(BIOS_CNTL, 1) & kBiosSticky);
    Set(BIOS_CNTL, 1, Get(BIOS_CNTL, 1) | bios_sticky_);
  }
  if (Touches(offset, width, PMBASE, 2) || Touches(offset, width, ACPI_CNTL, 1) || Touches(offset, width, RCBA, 4)) {
    Decode();
  }
}

// Each window is unmapped when disabled, mapped when it has no region yet, and moved otherwise.
// Without a bus nothing happens, and OnAttach catches up later.
void LpcBridge::Decode() {
  Bus *bus = AttachedBus();
  if (bus == nullptr) return;

  const bool acpi_on = (Get(ACPI_CNTL, 1) & kAcpiEnable) != 0;
  // With PMBASE at 0x0401 the mask leaves 0x400, and the timer answers at ports 0x408 to 0x40B.
  const uint16_t port = static_cast<uint16_t>((Get(PMBASE, 2) & kPmBaseMask) + kPmTimerOffset);
  if (!acpi_on || timer_ == nullptr) {
    bus->Unmap(timer_region_);
    timer_region_ = kNoRegion;
  } else if (!bus->IsMapped(timer_region_)) {
    timer_region_ = bus->MapIo(port, static_cast<uint16_t>(port + 3), timer_);
  } else if (!bus->MoveIo(timer_region_, port)) {
    // After a failed move the old mapping goes too, or the timer would still answer at a port the
    // register no longer names.
    bus->Unmap(timer_region_);
    timer_region_ = kNoRegion;
  }
  // Decoding is on but there is no region, so either the map or the move failed; both cases are
  // reported here.
  if (acpi_on && timer_ != nullptr && timer_region_ == kNoRegion) {
    bus->ReportFault("ACPI I/O block at port " + Hex(port - kPmTimerOffset) + " overlaps another device");
  }

  const uint32_t rcba = Get(RCBA, 4);
  // Bit 0 is the enable and not part of the address: 0xFED1C001 decodes at 0xFED1C000.
  const uint64_t base = rcba & kRcbaBaseMask;
  if ((rcba & kRcbaEnable) == 0 || rcrb_ == nullptr) {
    bus->Unmap(rcba_region_);
    rcba_region_ = kNoRegion;
  } else if (!bus->IsMapped(rcba_region_)) {
    rcba_region_ = bus->MapMmio(base, RootComplexBlock::kSize, rcrb_);
  } else if (!bus->MoveMmio(rcba_region_, base)) {
    bus->Unmap(rcba_region_);
    rcba_region_ = kNoRegion;
  }
  if ((rcba & kRcbaEnable) != 0 && rcrb_ != nullptr && rcba_region_ == kNoRegion) {
    bus->ReportFault("root-complex block at " + Hex(base) + " overlaps another region");
  }
}

}  // namespace sim
