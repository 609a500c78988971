// SPI access set-up: the SPI register base, the flash window, the runtime
// mapping of the root complex block and the ExitBootServices watch.
#pragma once

#include "uefi/uefi.h"

extern UINT64 mSpiBase;
extern UINT64 mFlashBase;
extern EFI_EVENT mExitBootServicesEvent;
extern BOOLEAN mAfterExitBootServices;

inline constexpr UINT32 RCBA_WINDOW_SIZE = 0x4000;

// RCBA with its enable bit masked off, read afresh from configuration space.
UINT32 ReadRcbaBase();
// TRUE when RCBA, read afresh, decodes the root-complex block: enable bit
// set and a base other than 0 (where RAM is).
BOOLEAN RcbaDecodes();

// Initialisation step 12 and tear-down step 3; both return EFI_SUCCESS.
EFI_STATUS SpiAccessInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS SpiAccessFini(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The status of marking the RCBA block runtime with its attributes kept
// (EFI_UNSUPPORTED without DXE services, EFI_NOT_FOUND when RCBA decodes
// nothing).
EFI_STATUS SpiRuntimeSetup();
BOOLEAN IsInSmm();
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);
BOOLEAN IsAfterExitBootServices();
