// The image's tear-down: the tear-down rows, then every notification that
// initialisation left registered (core/withdrawal.h).
#pragma once

#include "entry/driver_steps.h"
#include "uefi/uefi.h"

// Runs the tear-down rows in order, statuses ignored, then withdraws every
// notification that initialisation left registered.
VOID RunTeardownSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
