// LaunchPackage: write an update application held in memory to the marked
// volume, load it and start it with a command line.
#pragma once

#include "uefi/uefi.h"
#include "update_launch.h"

inline constexpr CHAR16 UPDATE_PACKAGE_FILE_NAME[] = UPDATE_PACKAGE_FILE_NAME_TEXT;
// The image's load options block is never smaller than this many bytes, even
// for a shorter command line.
inline constexpr UINTN MIN_LOAD_OPTIONS_BYTES = 256;
inline constexpr EFI_GUID gUpdateVolumeVendorGuid = UPDATE_VOLUME_VENDOR_GUID;
inline constexpr EFI_GUID gUpdateLaunchMarkerProtocolGuid = UPDATE_LAUNCH_MARKER_PROTOCOL_GUID;

// EFI_INVALID_PARAMETER: Buffer or Options NULL, Buffer not 8-byte aligned,
//   Options at an odd address, or Options longer than MAX_OPTIONS_CHARS;
//   nothing done, Buffer stays the caller's.
// EFI_NOT_FOUND: no volume with the vendor node opened; Buffer is the caller's.
// The file Open's status (root closed); Buffer is the caller's.
// The file Write's status, or TruncateFile's; Buffer freed, nothing loaded.
// EFI_OUT_OF_RESOURCES: no pool for the image's device path; Buffer freed.
// The status of LoadImage (an image refused with EFI_SECURITY_VIOLATION, or
//   with EFI_ACCESS_DENIED and a handle, is unloaded first), or of StartImage
//   for the update application (an image StartImage refused before it ran is
//   unloaded). The command line block given to the image is freed once the
//   image is gone; a resident image keeps it.
EFI_STATUS EFIAPI LaunchPackage(VOID *Buffer, UINTN Size, CHAR16 *Options);

// EFI_SUCCESS, or the failing LocateHandleBuffer's status.
EFI_STATUS ConnectAllControllers();
// Connects and dispatches until Dispatch reports an error; returns EFI_SUCCESS.
EFI_STATUS ConnectAllAndDispatch();
// EFI_SUCCESS with the handle and the opened root; EFI_NOT_FOUND when no
// qualifying volume opens; the HandleProtocol status of a qualifying handle
// without the file-system protocol.
EFI_STATUS FindUpdateVolume(EFI_HANDLE *DeviceHandle, EFI_FILE_PROTOCOL **Root);
// Sets the file's size to Size, so nothing of an older, longer file stays.
//   EFI_SUCCESS           the file holds Size bytes
//   EFI_OUT_OF_RESOURCES  no pool for the file information
//   EFI_DEVICE_ERROR      GetInfo asked for no buffer
//   other                 the status of GetInfo or SetInfo
EFI_STATUS TruncateFile(EFI_FILE_PROTOCOL *File, UINT64 Size);
// EFI_SUCCESS; EFI_OUT_OF_RESOURCES; the HandleProtocol status.
EFI_STATUS SetImageCommandLine(EFI_HANDLE ImageHandle, const CHAR16 *CommandLine);
