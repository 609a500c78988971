/*
 * Builds the driver's port, memory, interrupt-flag and PCI configuration accesses from the leaf
 * operations. Writes return the value written, not a read-back, so the read-modify-write helpers
 * can pass it straight on. Memory accesses sit between compiler barriers. PCI configuration
 * accesses share one address port, so each runs with interrupts off and restores both that port
 * and the previous interrupt state.
 */
#include "platform/platform_access.h"

#include "platform/arch_access.h"

namespace {
constexpr UINT16 kPciConfigAddressPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;
constexpr UINT64 kFlagsInterruptEnable = 0x200;

// Bits 8-11 of the packed address are extended registers the port pair
// cannot reach; they are dropped here.
UINT32 PciPortAddress(PCI_CFG_ADDRESS Address) {
  // Moves bus, device and function down from bits 27:12 to 23:8, keeps the dword-aligned register
  // and sets the enable bit 31. For example, 0xF80DC becomes 0x8000F8DC.
  return (UINT32)(((Address >> 4) & 0x00FFFF00u) | (Address & 0xFCu) | 0x80000000u);
}
}  // namespace

UINT8 PortRead8(UINT16 Port) { return ArchIoRead8(Port); }
UINT8 PortWrite8(UINT16 Port, UINT8 Value) {
  ArchIoWrite8(Port, Value);
  return Value;
}
UINT16 PortRead16(UINT16 Port) { return ArchIoRead16(Port); }
UINT16 PortWrite16(UINT16 Port, UINT16 Value) {
  ArchIoWrite16(Port, Value);
  return Value;
}
UINT32 PortRead32(UINT16 Port) { return ArchIoRead32(Port); }
UINT32 PortWrite32(UINT16 Port, UINT32 Value) {
  ArchIoWrite32(Port, Value);
  return Value;
}
// Two separate bus accesses; an interrupt can fall between them unless the caller has interrupts
// off, as the PCI macro does.
UINT8 PortOr8(UINT16 Port, UINT8 OrData) { return PortWrite8(Port, (UINT8)(PortRead8(Port) | OrData)); }

// Stops the compiler from reordering memory accesses across the call; it emits no fence
// instruction.
__attribute__((noinline)) VOID AccessBarrier() { __asm__ __volatile__("" ::: "memory"); }

UINT8 MemRead8(UINTN Address) {
  AccessBarrier();
  UINT8 Value = ArchMmioRead8(Address);
  AccessBarrier();
  return Value;
}
UINT8 MemWrite8(UINTN Address, UINT8 Value) {
  AccessBarrier();
  ArchMmioWrite8(Address, Value);
  AccessBarrier();
  return Value;
}
UINT16 MemRead16(UINTN Address) {
  AccessBarrier();
  UINT16 Value = ArchMmioRead16(Address);
  AccessBarrier();
  return Value;
}
UINT16 MemWrite16(UINTN Address, UINT16 Value) {
  AccessBarrier();
  ArchMmioWrite16(Address, Value);
  AccessBarrier();
  return Value;
}
UINT32 MemRead32(UINTN Address) {
  AccessBarrier();
  UINT32 Value = ArchMmioRead32(Address);
  AccessBarrier();
  return Value;
}
UINT32 MemWrite32(UINTN Address, UINT32 Value) {
  AccessBarrier();
  ArchMmioWrite32(Address, Value);
  AccessBarrier();
  return Value;
}
// The mask is applied before the OR: 0xF3 with AndData 0x0F and OrData 0x20 gives 0x23.
UINT8 MemAndOr8(UINTN Address, UINT8 AndData, UINT8 OrData) {
  return MemWrite8(Address, (UINT8)((MemRead8(Address) & AndData) | OrData));
}

UINT64 ReadCpuFlags() { return ArchReadFlags(); }
BOOLEAN InterruptsAreEnabled() { return (ReadCpuFlags() & kFlagsInterruptEnable) != 0 ? TRUE : FALSE; }
BOOLEAN InterruptsSaveAndDisable() {
  // Must be read before the disable, or the saved state would always be off.
  BOOLEAN State = InterruptsAreEnabled();
  ArchDisableInterrupts();
  return State;
}
// Puts back the saved state instead of simply enabling, so nested save and restore pairs keep
// interrupts off until the outermost one ends.
BOOLEAN InterruptsRestore(BOOLEAN State) {
  if (State) {
    ArchEnableInterrupts();
  } else {
    ArchDisableInterrupts();
  }
  return State;
}

// Interrupts stay off between the address write and the data access, and the
// address another user had latched is put back.
#define PCI_CFG_ACCESS(Address, Access)                        \
  BOOLEAN Saved = InterruptsSaveAndDisable();                  \
  UINT32 Latched = PortRead32(kPciConfigAddressPort);          \
  PortWrite32(kPciConfigAddressPort, PciPortAddress(Address)); \
  auto Result = (Access);                                      \
  PortWrite32(kPciConfigAddressPort, Latched);                 \
  InterruptsRestore(Saved);                                    \
  return Result

// The macro pastes the port expression in, so it runs after the address is latched; as a function
// argument it would run too early. The low two bits choose the byte lane: 0xF80DD is read at port
// 0xCFD.
UINT8 PciCfgRead8(PCI_CFG_ADDRESS Address) {
  PCI_CFG_ACCESS(Address, PortRead8((UINT16)(kPciConfigDataPort + (Address & 3))));
}
UINT8 PciCfgOr8(PCI_CFG_ADDRESS Address, UINT8 OrData) {
  // The read and the write both happen under one latched address with interrupts off.
  PCI_CFG_ACCESS(Address, PortOr8((UINT16)(kPciConfigDataPort + (Address & 3)), OrData));
}
UINT16 PciCfgRead16(PCI_CFG_ADDRESS Address) {
  // Bit 1 picks the half of the dword and bit 0 is ignored: register 0x42 is read at port 0xCFE.
  PCI_CFG_ACCESS(Address, PortRead16((UINT16)(kPciConfigDataPort + (Address & 2))));
}
UINT16 PciCfgWrite16(PCI_CFG_ADDRESS Address, UINT16 Value) {
  PCI_CFG_ACCESS(Address, PortWrite16((UINT16)(kPciConfigDataPort + (Address & 2)), Value));
}

UINT64 ReadTsc() { return ArchReadTsc(); }
VOID CpuPause() { ArchPause(); }
