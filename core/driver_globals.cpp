// The module variables live apart from the entry, so that code using the
// primitives does not pull in the step table and every subsystem with it.
#include "core/driver_globals.h"

EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

EFI_STATUS StoreServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS StoreRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
