// Support shared by the harness applications: the cached tables, a text line
// that goes to ConOut (which OVMF mirrors to the serial port), and a few
// byte and string helpers. Freestanding like the driver.
#pragma once

#include "uefi/uefi.h"

extern EFI_HANDLE mAppImage;
extern EFI_SYSTEM_TABLE *mAppSystemTable;
extern EFI_BOOT_SERVICES *mAppBootServices;

VOID AppInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Set once the application called ExitBootServices: lines then go straight
// to the serial port, and the machine is powered off through ACPI instead of
// ResetSystem, whose pointer may be virtual by then.
extern BOOLEAN mAppBootServicesGone;
VOID SerialPutByte(UINT8 Byte);
VOID AcpiPowerOff();

// The current task priority, read without changing it.
EFI_TPL CurrentTpl();

BOOLEAN BytesEqual(const VOID *A, const VOID *B, UINTN Count);
VOID CopyBytes(VOID *Dest, const VOID *Src, UINTN Count);
VOID FillBytes(VOID *Dest, UINT8 Value, UINTN Count);
BOOLEAN GuidsEqual(const EFI_GUID *A, const EFI_GUID *B);
UINTN Str16Length(const CHAR16 *String);
BOOLEAN Str16Equal(const CHAR16 *A, const CHAR16 *B);

// One line of output. Text past the capacity is dropped, never overrun.
class TEXT_LINE {
 public:
  static constexpr UINTN CAPACITY = 384;

  TEXT_LINE() : mLength(0) { mText[0] = '\0'; }
  TEXT_LINE &Text(const CHAR8 *String);
  // Up to MaxChars characters of a UCS-2 string; others than printable ASCII
  // show as '?'.
  TEXT_LINE &Text16(const CHAR16 *String, UINTN MaxChars);
  // Up to MaxChars characters in double quotes; characters other than
  // printable ASCII, and the quote and backslash, as \uXXXX, so that no code
  // unit is hidden.
  TEXT_LINE &Quoted16(const CHAR16 *String, UINTN MaxChars);
  TEXT_LINE &Dec(UINT64 Value);
  TEXT_LINE &Hex(UINT64 Value);
  // The status's name when it has one, its hexadecimal value otherwise.
  TEXT_LINE &Status(EFI_STATUS Value);
  TEXT_LINE &Char(CHAR8 Character);
  VOID Clear();
  UINTN Length() const { return mLength; }
  const CHAR8 *Data() const { return mText; }
  // Writes the line and a line end to ConOut, then clears it.
  VOID Print();

 private:
  CHAR8 mText[CAPACITY + 1];
  UINTN mLength;
};
