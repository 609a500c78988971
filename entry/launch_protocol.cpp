#include "entry/launch_protocol.h"

#include "core/driver_globals.h"
#include "launch/launch_package.h"
#include "entry/teardown.h"
#include "core/primitives.h"

EFI_STATUS FindProtocolInstance(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = mBootServices->LocateProtocol(FirmwareGuid(*Guid), nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = mBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = HandleCount; Index > 0; Index--) {
    EFI_GUID **Protocols = nullptr;
    UINTN ProtocolCount = 0;
    if (EFI_ERROR(mBootServices->ProtocolsPerHandle(Handles[Index - 1], &Protocols, &ProtocolCount))) {
      continue;
    }
    BOOLEAN Found = FALSE;
    for (UINTN P = 0; P < ProtocolCount && !Found; P++) {
      Found = GuidEqual(Protocols[P], Guid);
    }
    PoolRelease(Protocols);
    if (Found) {
      PoolRelease(Handles);
      return EFI_SUCCESS;
    }
  }
  PoolRelease(Handles);
  return EFI_NOT_FOUND;
}

EFI_STATUS LaunchDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (FindProtocolInstance(&gUpdatePackageLaunchProtocolGuid) == EFI_SUCCESS) {
    return EFI_ALREADY_STARTED;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (!EFI_ERROR(HandleProtocol(mBootServices, ImageHandle, &LoadedImage))) {
    LoadedImage->Unload = LaunchDriverUnload;
  }
  auto *Record = (UPDATE_PACKAGE_LAUNCH_INTERFACE *)PoolAllocBoot(sizeof(UPDATE_PACKAGE_LAUNCH_INTERFACE));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->LaunchPackage = LaunchPackage;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = mBootServices->InstallMultipleProtocolInterfaces(
      &Handle, FirmwareGuid(gUpdatePackageLaunchProtocolGuid), Record, (VOID *)nullptr);
  // Only an installed record is kept for good; a refused one has no user.
  if (EFI_ERROR(Status)) {
    PoolRelease(Record);
  }
  return Status;
}

EFI_STATUS EFIAPI LaunchDriverUnload(EFI_HANDLE ImageHandle) {
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Record = nullptr;
  EFI_STATUS Status = HandleProtocol(mBootServices, ImageHandle, &Record);
  if (!EFI_ERROR(Status)) {
    Status =
        mBootServices->UninstallProtocolInterface(ImageHandle, FirmwareGuid(gUpdatePackageLaunchProtocolGuid), Record);
  }
  if (EFI_ERROR(Status)) {
    // Reporting success here would let the firmware free the image while a
    // consumer still calls through the protocol.
    return Status;
  }
  RunTeardownSequence(ImageHandle, mSystemTable);
  return EFI_SUCCESS;
}
