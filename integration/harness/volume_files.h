// Files on the FAT volume the harness booted from, device paths for them, and
// the vendor-marked volume that the harness publishes over the same FAT root.
#pragma once

#include "integration/common/efi_app.h"
#include "uefi/uefi.h"

// A path of Device's device path followed by one file-path node with Name,
// from pool (the caller frees it). NULL when the device has no well-formed
// path or pool is short.
EFI_DEVICE_PATH_PROTOCOL *DevicePathForFile(EFI_HANDLE Device, const CHAR16 *Name);

// Reads a whole file of Volume's root into pool. EFI_SUCCESS with *Data and
// *Size; the failing Open, GetInfo, AllocatePool or Read status otherwise.
EFI_STATUS ReadWholeFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT8 **Data, UINTN *Size);
// A name the runner writes on the first line of a file, and what it stands
// for.
struct NAMED_VALUE {
  const CHAR8 *Name;
  UINT32 Value;
};
// Reads the file Name of Volume's root and looks its first line (up to CR or
// LF) up in Names; What names the kind of name in Why ("image", "machine").
//   EFI_SUCCESS           *Value is the named entry's value
//   EFI_NOT_STARTED       no volume
//   EFI_COMPROMISED_DATA  the line is none of Names
//   others                the file could not be read (ReadWholeFile)
EFI_STATUS ReadNamedValue(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, const NAMED_VALUE *Names,
                          UINTN Count, const CHAR8 *What, UINT32 *Value, TEXT_LINE &Why);
// The name of Value in Names; "unknown" when none has it.
const CHAR8 *NameOfValue(const NAMED_VALUE *Names, UINTN Count, UINT32 Value);
// Writes Count bytes at Offset of an existing file. The first failing status.
EFI_STATUS WriteFileAt(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT64 Offset, const VOID *Bytes,
                       UINTN Count);
// Sets the size of an existing file (cuts it) through SetInfo.
EFI_STATUS SetFileSize(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT64 Size);

// A new handle with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, whose OpenVolume opens
// Backing's root, and a device path of one messaging vendor node with
// VendorGuid. One such volume at a time.
EFI_STATUS PublishVendorVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Backing, const EFI_GUID *VendorGuid,
                               EFI_HANDLE *Handle);
// Uninstalls the volume's two protocols; its handle is gone afterwards.
EFI_STATUS WithdrawVendorVolume(EFI_HANDLE Handle);
// Number of OpenVolume calls the published volume has served.
UINTN VendorVolumeOpenCount();
