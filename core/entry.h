// The image entry: revision gate, initialisation sequence, driver entry and,
// when that fails, the tear-down sequence.
#pragma once

#include "uefi/uefi.h"

typedef EFI_STATUS (*DRIVER_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

struct INIT_STEP {
  UINT32 Number;
  DRIVER_STEP Run;  // NULL while the owning subsystem has no step here
};

inline constexpr UINTN INIT_STEP_COUNT = 17;
inline constexpr UINTN TEARDOWN_STEP_COUNT = 5;

extern const INIT_STEP gInitSteps[INIT_STEP_COUNT];
extern const INIT_STEP gTeardownSteps[TEARDOWN_STEP_COUNT];

// EFI_INCOMPATIBLE_VERSION: the firmware is older than REQUIRED_UEFI_REVISION.
// Otherwise the status of LaunchDriverEntry.
EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs the tear-down rows in order, then withdraws every notification that
// initialisation left registered, so nothing can call into a freed image.
VOID RunTeardownSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Steps 1 to 3.
EFI_STATUS StoreServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS StoreRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EmptyStep(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
