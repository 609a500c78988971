// UPDATE_PACKAGE_LAUNCH_PROTOCOL for the components that call it: a firmware
// component hands an update application held in memory to LaunchPackage,
// which writes it as \biosupdatepkg.efi to the volume whose device path
// carries a messaging vendor node with UPDATE_VOLUME_VENDOR_GUID, loads it and
// starts it with the command line "biosupdatepkg.efi " followed by Options.
//
// Only the UEFI base types are needed (uefi/base.h). One instance of the
// protocol exists per system, on the image handle of the driver serving it;
// find it with LocateProtocol.
#pragma once

#include "uefi/base.h"

#define UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID \
  EFI_GUID_INIT(0x8E033BB2, 0x8F00, 0x4DF6, 0x8B, 0x21, 0x48, 0x10, 0xEC, 0x73, 0xBA, 0x72)

// The messaging vendor node (type 3, subtype 10, GUID at byte 4) that marks
// the volume the package is written to.
#define UPDATE_VOLUME_VENDOR_GUID \
  EFI_GUID_INIT(0x06ED4DD0, 0xFF78, 0x11D3, 0xBD, 0xC4, 0x00, 0xA0, 0xC9, 0x40, 0x53, 0xD1)

// Installed with a NULL interface on a new handle at the start of every call:
// a signal that a launch begins. It is never removed.
#define UPDATE_LAUNCH_MARKER_PROTOCOL_GUID \
  EFI_GUID_INIT(0xDF6FB9BC, 0x2671, 0x4682, 0xB4, 0x0F, 0x99, 0x3A, 0x18, 0xC0, 0xB3, 0xC8)

// The file on the volume and the first word of the command line.
#define UPDATE_PACKAGE_FILE_NAME_TEXT u"biosupdatepkg.efi"

// The file name and a blank, then the caller's options.
inline constexpr CHAR16 COMMAND_LINE_PREFIX[] = UPDATE_PACKAGE_FILE_NAME_TEXT u" ";
inline constexpr UINTN COMMAND_LINE_PREFIX_CHARS = sizeof(COMMAND_LINE_PREFIX) / sizeof(CHAR16) - 1;
static_assert(COMMAND_LINE_PREFIX_CHARS == 18);

// The command line buffer, terminator included, in characters.
inline constexpr UINTN COMMAND_LINE_CHARS = 256;
// The options follow the prefix and the terminator must fit too.
inline constexpr UINTN MAX_OPTIONS_CHARS = COMMAND_LINE_CHARS - COMMAND_LINE_PREFIX_CHARS - 1;
static_assert(MAX_OPTIONS_CHARS == 237);
// The task priority the service leaves its caller at once the application
// has returned (above TPL_APPLICATION, below TPL_CALLBACK).
inline constexpr EFI_TPL LAUNCH_RETURN_TPL = 6;

// LaunchPackage (Buffer, Size, Options)
//   Buffer   the image bytes, allocated by the caller with AllocatePool.
//   Size     their count.
//   Options  NUL-terminated UCS-2, at most MAX_OPTIONS_CHARS characters; may
//            be empty, not NULL.
// Call at TPL_APPLICATION or above. The application runs at TPL_APPLICATION;
// the service returns at LAUNCH_RETURN_TPL, so the caller restores its own
// level afterwards.
//
// Buffer ownership: once the file on the volume has been opened the service
// owns Buffer and frees it with FreePool after the write; the caller must not
// touch it again. On the results marked "caller's" below Buffer is still the
// caller's to free.
//
// Results:
//   EFI_INVALID_PARAMETER  Buffer or Options NULL, Buffer not 8-byte aligned
//                          (no pool block starts there), Options at an odd
//                          address, or Options longer than
//                          MAX_OPTIONS_CHARS; nothing done (caller's)
//   EFI_NOT_FOUND          no volume with the vendor node opened (caller's)
//   the file Open's status the file could not be opened or created (caller's)
//   the file Write's status the write, or cutting the file to Size bytes,
//                          failed; Buffer freed, nothing loaded
//   EFI_OUT_OF_RESOURCES   no pool for the image's device path; Buffer freed,
//                          nothing loaded
//   the LoadImage status   the file did not load (an image the firmware
//                          refused but created is unloaded); Buffer freed
//   otherwise              the status StartImage returned for the application
typedef EFI_STATUS(EFIAPI *UPDATE_PACKAGE_LAUNCH)(VOID *Buffer, UINTN Size, CHAR16 *Options);

// The protocol's interface record: one member.
struct UPDATE_PACKAGE_LAUNCH_INTERFACE {
  UPDATE_PACKAGE_LAUNCH LaunchPackage;
};
static_assert(sizeof(UPDATE_PACKAGE_LAUNCH_INTERFACE) == 8);
