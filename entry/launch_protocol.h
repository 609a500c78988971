// UPDATE_PACKAGE_LAUNCH_PROTOCOL: one instance per system, on the image
// handle of the driver that serves it.
#pragma once

#include "uefi/uefi.h"
#include "update_launch.h"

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
