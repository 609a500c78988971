// EFI_S3_SAVE_STATE_PROTOCOL: the platform's own S3 boot script. A driver
// adds entries through Write; the platform keeps, saves and replays them.
#pragma once

#include "uefi/base.h"

#define EFI_S3_SAVE_STATE_PROTOCOL_GUID \
  EFI_GUID_INIT(0xE857CAF6, 0xC046, 0x45DC, 0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87)
inline constexpr EFI_GUID gEfiS3SaveStateProtocolGuid = EFI_S3_SAVE_STATE_PROTOCOL_GUID;

// An opaque place in the platform's script.
typedef VOID *EFI_S3_BOOT_SCRIPT_POSITION;

struct EFI_S3_SAVE_STATE_PROTOCOL;

// Appends one entry. The arguments after OpCode are the entry's own; for
// EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE (2): EFI_BOOT_SCRIPT_WIDTH Width,
// UINT64 Address, UINTN Count, VOID *Buffer. Each travels in one 64-bit
// argument slot of the firmware's calling convention.
//   EFI_SUCCESS            appended
//   EFI_INVALID_PARAMETER  an unknown opcode or a bad argument
//   EFI_OUT_OF_RESOURCES   no room in the platform's script
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_WRITE)(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...);
// Inserts one entry before or after Position (NULL: the start or the end).
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_INSERT)(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN BeforeOrAfter,
                                                     EFI_S3_BOOT_SCRIPT_POSITION *Position, UINTN OpCode, ...);
// Finds or creates a label entry.
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_LABEL)(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN BeforeOrAfter,
                                                    BOOLEAN CreateIfNotFound, EFI_S3_BOOT_SCRIPT_POSITION *Position,
                                                    const CHAR8 *Label);
// Orders two positions.
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_COMPARE)(const EFI_S3_SAVE_STATE_PROTOCOL *This,
                                                      EFI_S3_BOOT_SCRIPT_POSITION Position1,
                                                      EFI_S3_BOOT_SCRIPT_POSITION Position2, UINTN *RelativePosition);

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_S3_SAVE_STATE_WRITE Write;
  EFI_S3_SAVE_STATE_INSERT Insert;
  EFI_S3_SAVE_STATE_LABEL Label;
  EFI_S3_SAVE_STATE_COMPARE Compare;
};
static_assert(sizeof(EFI_S3_SAVE_STATE_PROTOCOL) == 32);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Write) == 0);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Insert) == 8);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Label) == 16);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Compare) == 24);
EFI_PROTOCOL_GUID_OF(EFI_S3_SAVE_STATE_PROTOCOL, gEfiS3SaveStateProtocolGuid);
