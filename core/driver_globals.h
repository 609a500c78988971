// The module variables through which every part of the driver reaches the
// firmware. Written once by the first initialisation steps, read afterwards.
#pragma once

#include "uefi/uefi.h"

extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;
