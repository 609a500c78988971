// The module variables through which every part of the driver reaches the
// firmware, and the two initialisation steps that write them. Written once by
// steps 1 and 2, read afterwards.
//
// Where each cached firmware pointer lives (one definition each; a new cache
// is added to this list):
//   mImageHandle, mSystemTable, mBootServices, mRuntimeServices
//       core/driver_globals.cpp, steps 1 and 2
//   mDxeServices, mHobList
//       platform/service_tables.cpp, steps 6 and 11
//   mHiiString, mHiiDatabase, mHiiConfigRouting, mHiiFont, mHiiImage
//       identity/identity_strings.cpp, step 5
//   mPcd, mPcdSpace
//       flash/pcd_access.cpp, looked up on first use
#pragma once

#include "uefi/uefi.h"

extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;

// Step 1: mImageHandle, mSystemTable and mBootServices. Always EFI_SUCCESS.
EFI_STATUS StoreServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Step 2: mRuntimeServices. Always EFI_SUCCESS.
EFI_STATUS StoreRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
