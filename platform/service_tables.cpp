/*
 * Finds the DXE services table and the HOB list by GUID among the system's configuration tables
 * and caches their addresses in globals, handing each lookup's status straight back.
 */
#include "platform/service_tables.h"

#include "core/primitives.h"

EFI_DXE_SERVICES *mDxeServices;
VOID *mHobList;

namespace {
constexpr EFI_GUID kDxeServicesTableGuid = EFI_DXE_SERVICES_TABLE_GUID;
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
}  // namespace

EFI_STATUS DxeServicesInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return FindConfigurationTable(&kDxeServicesTableGuid, (VOID **)&mDxeServices);
}

EFI_STATUS HobListInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return FindConfigurationTable(&kHobListGuid, &mHobList);
}
