// What the sample update package saw when the driver started it. The package
// records it in pool memory on a new handle of its own, because its image is
// unloaded as soon as it returns; the harness reads the record, then
// uninstalls and frees it.
#pragma once

#include "uefi/uefi.h"
#include "update_launch.h"

#define SAMPLE_PACKAGE_REPORT_PROTOCOL_GUID \
  EFI_GUID_INIT(0x6B0C9E51, 0x2D7A, 0x4F38, 0x9C, 0x1E, 0x5A, 0x83, 0x40, 0xD2, 0x7B, 0x19)

// The package's exit status: a warning of its own, so that the harness can
// tell it from every status the firmware or the driver could produce.
#define SAMPLE_PACKAGE_EXIT_STATUS ((EFI_STATUS)0x55504B47)

#define SAMPLE_PACKAGE_REPORT_SIGNATURE 0x54525045u
inline constexpr UINTN REPORT_OPTIONS_BYTES = 640;
// Room for the whole command line, so a longer one than the contract allows shows.
static_assert(REPORT_OPTIONS_BYTES > COMMAND_LINE_CHARS * sizeof(CHAR16));
inline constexpr UINTN REPORT_PATH_NAME_CHARS = 24;

struct SAMPLE_PACKAGE_REPORT {
  UINT32 Signature;
  UINT32 LoadOptionsSize;
  // Bytes of LoadOptions copied into Options (at most REPORT_OPTIONS_BYTES).
  UINT32 OptionsCopied;
  BOOLEAN LoadOptionsPresent;
  EFI_TPL EntryTpl;
  EFI_HANDLE ParentHandle;
  EFI_HANDLE DeviceHandle;
  // The first node of the image's FilePath and the start of its path name.
  UINT8 FilePathType;
  UINT8 FilePathSubType;
  UINT16 FilePathLength;
  CHAR16 FilePathName[REPORT_PATH_NAME_CHARS];
  UINT8 Options[REPORT_OPTIONS_BYTES];
};
