// The leaf hardware operations behind the platform seam. The .efi implements
// them with single instructions of exactly the stated width; the host build
// forwards them to the simulated bus. Nothing else in the driver touches a
// port, a device address, the TSC or the interrupt flag.
#pragma once

#include "uefi/base.h"

UINT8 ArchIoRead8(UINT16 Port);
UINT16 ArchIoRead16(UINT16 Port);
UINT32 ArchIoRead32(UINT16 Port);
VOID ArchIoWrite8(UINT16 Port, UINT8 Value);
VOID ArchIoWrite16(UINT16 Port, UINT16 Value);
VOID ArchIoWrite32(UINT16 Port, UINT32 Value);

UINT8 ArchMmioRead8(UINTN Address);
UINT16 ArchMmioRead16(UINTN Address);
UINT32 ArchMmioRead32(UINTN Address);
UINT64 ArchMmioRead64(UINTN Address);
VOID ArchMmioWrite8(UINTN Address, UINT8 Value);
VOID ArchMmioWrite16(UINTN Address, UINT16 Value);
VOID ArchMmioWrite32(UINTN Address, UINT32 Value);
VOID ArchMmioWrite64(UINTN Address, UINT64 Value);

UINT64 ArchReadTsc();
VOID ArchPause();
UINT64 ArchReadFlags();
VOID ArchDisableInterrupts();
VOID ArchEnableInterrupts();
