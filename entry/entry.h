// The image entry: revision gate, initialisation sequence, driver entry and,
// when that fails, the tear-down sequence (core/withdrawal.h).
#pragma once

#include "entry/driver_steps.h"
#include "uefi/uefi.h"

// EFI_INCOMPATIBLE_VERSION: the firmware is older than REQUIRED_UEFI_REVISION.
// Otherwise the status of LaunchDriverEntry.
EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Step 3 (steps 1 and 2 are in core/driver_globals.h). Always EFI_SUCCESS.
EFI_STATUS EmptyStep(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
