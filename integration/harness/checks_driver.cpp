// Set-up and the driver's lifetime on real firmware: entry, the refused
// second instance, unload and a fresh load after it.
#include "integration/harness/harness.h"
#include "integration/harness/volume_files.h"

namespace {
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;

// The status goes out separately so that callers can tell a lookup that failed from one that found
// a different interface. On an error the result is NULL.
UPDATE_PACKAGE_LAUNCH_INTERFACE *LocateLaunch(EFI_STATUS *Status) {
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Interface = nullptr;
  *Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kLaunchGuid, nullptr, (VOID **)&Interface);
  return EFI_ERROR(*Status) ? nullptr : Interface;
}

// Loads and starts an instance that must come up serving the protocol.
EFI_STATUS StartServingInstance(HARNESS &H, TEXT_LINE &Why, EFI_HANDLE *Image,
                                UPDATE_PACKAGE_LAUNCH_INTERFACE **Interface) {
  EFI_STATUS Status = LoadAndStartDriver(H, Image);
  // Compared with EFI_SUCCESS rather than tested with EFI_ERROR, so a warning code fails too. It
  // is then turned into EFI_PROTOCOL_ERROR, because callers test with EFI_ERROR and would take a
  // warning for success.
  if (Status != EFI_SUCCESS) {
    Why.Text(*Image == nullptr ? "LoadImage failed" : "StartImage did not return EFI_SUCCESS");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  UPDATE_PACKAGE_LAUNCH_INTERFACE *OnHandle = nullptr;
  // Finding the protocol on the image's own handle shows that this instance installed it. The
  // LocateProtocol comparison below then shows that clients searching by GUID reach the same
  // instance.
  Status = mAppBootServices->HandleProtocol(*Image, (EFI_GUID *)&kLaunchGuid, (VOID **)&OnHandle);
  if (EFI_ERROR(Status)) {
    Why.Text("launch protocol not on the driver's image handle");
    return Status;
  }
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Located = LocateLaunch(&Status);
  if (Located != OnHandle) {
    Why.Text("LocateProtocol found another interface");
    // Status comes from LocateLaunch here: an error when nothing was found, but a success when a
    // different interface was, which needs an error of its own.
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  if (OnHandle->LaunchPackage == nullptr) {
    Why.Text("LaunchPackage member is NULL");
    return EFI_PROTOCOL_ERROR;
  }
  *Interface = OnHandle;
  return EFI_SUCCESS;
}

// Succeeds only when the protocol has gone from the handle database, not merely when UnloadImage
// reports success.
EFI_STATUS UnloadServingInstance(EFI_HANDLE Image, TEXT_LINE &Why) {
  EFI_STATUS Status = mAppBootServices->UnloadImage(Image);
  if (EFI_ERROR(Status)) {
    Why.Text("UnloadImage of the driver failed");
    return Status;
  }
  LocateLaunch(&Status);
  // The lookup is meant to fail here, so a successful Status is the bad case and is replaced by
  // EFI_PROTOCOL_ERROR.
  if (!EFI_ERROR(Status) || CountHandles(&kLaunchGuid) != 0) {
    Why.Text("launch protocol still installed after unload");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS CheckSetUp(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = mAppBootServices->HandleProtocol(mAppImage, (EFI_GUID *)&kLoadedImageGuid, (VOID **)&H.Self);
  if (EFI_ERROR(Status)) {
    Why.Text("no loaded image for the harness");
    return Status;
  }
  H.BootDevice = H.Self->DeviceHandle;
  Status = mAppBootServices->HandleProtocol(H.BootDevice, (EFI_GUID *)&kFileSystemGuid, (VOID **)&H.BootVolume);
  if (EFI_ERROR(Status)) {
    Why.Text("boot device has no file system");
    return Status;
  }
  Status = ReadWholeFile(H.BootVolume, PACKAGE_FILE, &H.Package, &H.PackageSize);
  if (EFI_ERROR(Status) || H.PackageSize == 0) {
    Why.Text("cannot read ").Text16(PACKAGE_FILE, 64);
    return EFI_ERROR(Status) ? Status : EFI_END_OF_FILE;
  }
  // Whether the firmware dispatched a driver already is the image check's.
  H.LaunchHandlesAtStart = CountHandles(&kLaunchGuid);
  return EFI_SUCCESS;
}

EFI_STATUS CheckDriverEntry(HARNESS &H, TEXT_LINE &Why) {
  if (H.BootVolume == nullptr) {
    Why.Text("no boot volume");
    return EFI_NOT_STARTED;
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = StartServingInstance(H, Why, &Image, &H.Launch);
  if (EFI_ERROR(Status)) {
    // CheckSecondInstance takes a NULL Launch to mean that no first instance is usable.
    H.Launch = nullptr;
    return Status;
  }
  // Stored before the remaining checks, so that CheckUnload can still unload the driver if one of
  // them fails.
  H.Driver = Image;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = mAppBootServices->HandleProtocol(H.Driver, (EFI_GUID *)&kLoadedImageGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    Why.Text("driver image has no loaded image protocol");
    return Status;
  }
  if (Loaded->ImageCodeType != EfiBootServicesCode) {
    Why.Text("image code type ").Dec(Loaded->ImageCodeType).Text(", not boot services code");
    return EFI_UNSUPPORTED;
  }
  // The firmware's UnloadImage refuses a started image without this handler, so CheckUnload
  // depends on it.
  if (Loaded->Unload == nullptr) {
    Why.Text("driver set no Unload handler");
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckSecondInstance(HARNESS &H, TEXT_LINE &Why) {
  if (H.Launch == nullptr) {
    Why.Text("no first instance");
    return EFI_NOT_STARTED;
  }
  EFI_HANDLE Second = nullptr;
  EFI_STATUS Status = LoadAndStartDriver(H, &Second);
  // A NULL handle separates a failed load from the refusal at start that this check wants.
  if (Second == nullptr) {
    Why.Text("LoadImage of the second instance failed");
    return Status;
  }
  if (Status != EFI_ALREADY_STARTED) {
    Why.Text("StartImage returned ").Status(Status).Text(", not EFI_ALREADY_STARTED");
    // StartImage itself unloads a driver whose entry point returns an error, so only an instance
    // that stayed resident is unloaded here.
    if (!EFI_ERROR(Status)) {
      mAppBootServices->UnloadImage(Second);
    }
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Located = LocateLaunch(&Status);
  UPDATE_PACKAGE_LAUNCH_INTERFACE *OnFirst = nullptr;
  // The call's status is not needed: if it fails, OnFirst stays NULL and cannot equal H.Launch.
  mAppBootServices->HandleProtocol(H.Driver, (EFI_GUID *)&kLaunchGuid, (VOID **)&OnFirst);
  if (Located != H.Launch || OnFirst != H.Launch || H.Launch->LaunchPackage == nullptr) {
    Why.Text("first instance's interface no longer the one found");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  // LocateProtocol returns a single interface even when several are installed, so only the count
  // reveals a duplicate.
  UINTN Count = CountHandles(&kLaunchGuid);
  if (Count != 1) {
    Why.Dec(Count).Text(" handles carry the launch protocol");
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckUnload(HARNESS &H, TEXT_LINE &Why) {
  if (H.Driver == nullptr) {
    Why.Text("no driver instance");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = UnloadServingInstance(H.Driver, Why);
  if (!EFI_ERROR(Status)) {
    // Cleared only after a verified unload, since CheckReload and the flash checks read a NULL
    // Driver as permission to start another instance.
    H.Driver = nullptr;
    H.Launch = nullptr;
  }
  return Status;
}

EFI_STATUS CheckReload(HARNESS &H, TEXT_LINE &Why) {
  if (H.Driver != nullptr) {
    Why.Text("the first instance is still loaded");
    return EFI_NOT_STARTED;
  }
  // Kept in locals, so H still says that no driver is loaded once this short-lived instance is
  // gone.
  EFI_HANDLE Image = nullptr;
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Interface = nullptr;
  EFI_STATUS Status = StartServingInstance(H, Why, &Image, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return UnloadServingInstance(Image, Why);
}
