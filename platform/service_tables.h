// Cached DXE services table and HOB list, looked up once at load.
#pragma once

#include "uefi/uefi.h"

extern EFI_DXE_SERVICES *mDxeServices;
extern VOID *mHobList;

// The lookup's status; the pointer stays NULL when the table is absent.
EFI_STATUS DxeServicesInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS HobListInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
