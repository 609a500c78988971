// Port, memory-mapped and PCI configuration access and the processor
// primitives that the rest of the driver uses for every hardware access.
#pragma once

#include "uefi/base.h"

// bus << 20 | device << 15 | function << 12 | register
typedef UINTN PCI_CFG_ADDRESS;
#define PCI_CFG_ADDR(bus, dev, fn, reg) \
  ((PCI_CFG_ADDRESS)(((UINTN)(bus) << 20) | ((UINTN)(dev) << 15) | ((UINTN)(fn) << 12) | (UINTN)(reg)))

UINT8 PortRead8(UINT16 Port);
UINT8 PortWrite8(UINT16 Port, UINT8 Value);
UINT16 PortRead16(UINT16 Port);
UINT16 PortWrite16(UINT16 Port, UINT16 Value);
UINT32 PortRead32(UINT16 Port);
UINT32 PortWrite32(UINT16 Port, UINT32 Value);
// Returns the value written.
UINT8 PortOr8(UINT16 Port, UINT8 OrData);

// Out of line, so the compiler can neither cache nor reorder a device access
// across it.
VOID AccessBarrier();
UINT8 MemRead8(UINTN Address);
UINT8 MemWrite8(UINTN Address, UINT8 Value);
UINT16 MemRead16(UINTN Address);
UINT16 MemWrite16(UINTN Address, UINT16 Value);
UINT32 MemRead32(UINTN Address);
UINT32 MemWrite32(UINTN Address, UINT32 Value);
// Returns the value written.
UINT8 MemAndOr8(UINTN Address, UINT8 AndData, UINT8 OrData);

UINT8 PciCfgRead8(PCI_CFG_ADDRESS Address);
UINT8 PciCfgOr8(PCI_CFG_ADDRESS Address, UINT8 OrData);
UINT16 PciCfgRead16(PCI_CFG_ADDRESS Address);
UINT16 PciCfgWrite16(PCI_CFG_ADDRESS Address, UINT16 Value);

UINT64 ReadCpuFlags();
BOOLEAN InterruptsAreEnabled();
BOOLEAN InterruptsSaveAndDisable();
BOOLEAN InterruptsRestore(BOOLEAN State);

UINT64 ReadTsc();
VOID CpuPause();
