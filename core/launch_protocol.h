// UPDATE_PACKAGE_LAUNCH_PROTOCOL: one instance per system, on the image
// handle of the driver that serves it.
#pragma once

#include "uefi/uefi.h"

#define UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID \
  EFI_GUID_INIT(0x8E033BB2, 0x8F00, 0x4DF6, 0x8B, 0x21, 0x48, 0x10, 0xEC, 0x73, 0xBA, 0x72)

typedef EFI_STATUS(EFIAPI *UPDATE_PACKAGE_LAUNCH)(VOID *Buffer, UINTN Size, CHAR16 *Options);

struct UPDATE_PACKAGE_LAUNCH_INTERFACE {
  UPDATE_PACKAGE_LAUNCH LaunchPackage;
};
static_assert(sizeof(UPDATE_PACKAGE_LAUNCH_INTERFACE) == 8);

inline constexpr EFI_GUID gUpdatePackageLaunchProtocolGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;
EFI_PROTOCOL_GUID_OF(UPDATE_PACKAGE_LAUNCH_INTERFACE, gUpdatePackageLaunchProtocolGuid);

// EFI_SUCCESS when some handle carries Guid; EFI_NOT_FOUND or the failing
// lookup's status otherwise.
EFI_STATUS FindProtocolInstance(const EFI_GUID *Guid);

// EFI_ALREADY_STARTED: another instance serves the protocol.
// EFI_OUT_OF_RESOURCES: no pool for the interface record.
// Otherwise the status of InstallMultipleProtocolInterfaces.
EFI_STATUS LaunchDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// EFI_SUCCESS: the protocol is gone and the image torn down, so the firmware
// may free it. Otherwise the uninstall's status (for instance
// EFI_ACCESS_DENIED while a consumer holds the protocol open); the image
// keeps serving.
EFI_STATUS EFIAPI LaunchDriverUnload(EFI_HANDLE ImageHandle);
