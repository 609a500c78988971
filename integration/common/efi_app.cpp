/*
 * Caches the tables an application receives at entry and builds lines of output in a fixed buffer,
 * without using pool. AppInit has to run first, because CurrentTpl and Print go through the
 * pointers it stores. The appenders of TEXT_LINE all end in Char, the one place that checks the
 * capacity, and return the line so that calls can be chained; Print sends the line out and empties
 * it for reuse. mAppBootServicesGone moves Print from ConOut to direct port output.
 */
#include "integration/common/efi_app.h"

EFI_HANDLE mAppImage;
EFI_SYSTEM_TABLE *mAppSystemTable;
EFI_BOOT_SERVICES *mAppBootServices;

VOID AppInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mAppImage = ImageHandle;
  mAppSystemTable = SystemTable;
  mAppBootServices = SystemTable->BootServices;
}

// RaiseTPL reports the old level as its result. TPL_HIGH_LEVEL can be requested from every level,
// whereas a request below the current one is not allowed.
EFI_TPL CurrentTpl() {
  EFI_TPL Old = mAppBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  mAppBootServices->RestoreTPL(Old);
  return Old;
}

BOOLEAN BytesEqual(const VOID *A, const VOID *B, UINTN Count) {
  return __builtin_memcmp(A, B, Count) == 0 ? TRUE : FALSE;
}

VOID CopyBytes(VOID *Dest, const VOID *Src, UINTN Count) { __builtin_memcpy(Dest, Src, Count); }

VOID FillBytes(VOID *Dest, UINT8 Value, UINTN Count) { __builtin_memset(Dest, Value, Count); }

BOOLEAN GuidsEqual(const EFI_GUID *A, const EFI_GUID *B) { return BytesEqual(A, B, sizeof(EFI_GUID)); }

UINTN Str16Length(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

// The loop stops at the first difference or at the end of A, so the final comparison holds only
// when both strings end together: "AB" against "ABC" stops at NUL against 'C' and gives FALSE.
BOOLEAN Str16Equal(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *A == *B; A++, B++) {
  }
  return *A == *B ? TRUE : FALSE;
}

// mText has CAPACITY + 1 elements, so a full line still has its terminator, at index 384.
TEXT_LINE &TEXT_LINE::Char(CHAR8 Character) {
  if (mLength < CAPACITY) {
    mText[mLength++] = Character;
    mText[mLength] = '\0';
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Text(const CHAR8 *String) {
  for (; String != nullptr && *String != '\0'; String++) {
    Char(*String);
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Text16(const CHAR16 *String, UINTN MaxChars) {
  for (UINTN Index = 0; String != nullptr && Index < MaxChars && String[Index] != 0; Index++) {
    CHAR16 C = String[Index];
    Char(C >= 0x20 && C < 0x7F ? (CHAR8)C : '?');
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Quoted16(const CHAR16 *String, UINTN MaxChars) {
  Char('"');
  for (UINTN Index = 0; String != nullptr && Index < MaxChars && String[Index] != 0; Index++) {
    CHAR16 C = String[Index];
    if (C >= 0x20 && C < 0x7F && C != u'"' && C != u'\\') {
      Char((CHAR8)C);
      continue;
    }
    Text("\\u");
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
      UINT8 Nibble = (UINT8)((C >> Shift) & 0xF);
      Char((CHAR8)(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10));
    }
  }
  return Char('"');
}

TEXT_LINE &TEXT_LINE::Dec(UINT64 Value) {
  // A UINT64 has at most 20 decimal digits. They are produced lowest first and emitted backwards,
  // 305 as 5, 0, 3; the do loop gives zero its one digit.
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

TEXT_LINE &TEXT_LINE::Hex(UINT64 Value) {
  Text("0x");
  BOOLEAN Started = FALSE;
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    UINT8 Nibble = (UINT8)((Value >> Shift) & 0xF);
    // Leading zeros are skipped, except that the last nibble is printed in any case, so zero shows
    // as 0x0.
    if (Nibble != 0 || Started || Shift == 0) {
      Started = TRUE;
      Char((CHAR8)(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10));
    }
  }
  return *this;
}

namespace {
struct STATUS_NAME {
  EFI_STATUS Value;
  const CHAR8 *Name;
};
constinit const STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
};
}  // namespace

TEXT_LINE &TEXT_LINE::Status(EFI_STATUS Value) {
  // The table holds success and error codes only; a warning such as SAMPLE_PACKAGE_EXIT_STATUS
  // therefore prints as 0x55504B47.
  for (const STATUS_NAME &Entry : kStatusNames) {
    if (Entry.Value == Value) {
      return Text(Entry.Name);
    }
  }
  return Hex(Value);
}

VOID TEXT_LINE::Clear() {
  mLength = 0;
  mText[0] = '\0';
}

VOID TEXT_LINE::Print() {
  // After ExitBootServices the console's code may be gone even where the
  // table still points at it.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = mAppBootServicesGone ? nullptr : mAppSystemTable->ConOut;
  // A line of 130 characters goes out as two chunks of 64, then 2 characters with the line end.
  // Without a ConOut while boot services still run, the line is discarded.
  if (Out != nullptr) {
    CHAR16 Chunk[64 + 3];  // a full chunk, or the rest with CR, LF and NUL
    UINTN Used = 0;
    for (UINTN Index = 0; Index < mLength; Index++) {
      Chunk[Used++] = (CHAR16)(UINT8)mText[Index];
      if (Used == 64) {
        Chunk[Used] = 0;
        Out->OutputString(Out, Chunk);
        Used = 0;
      }
    }
    Chunk[Used++] = u'\r';
    Chunk[Used++] = u'\n';
    Chunk[Used] = 0;
    Out->OutputString(Out, Chunk);
  } else if (mAppBootServicesGone) {
    // No console after ExitBootServices: straight to COM1.
    for (UINTN Index = 0; Index < mLength; Index++) {
      SerialPutByte((UINT8)mText[Index]);
    }
    SerialPutByte('\r');
    SerialPutByte('\n');
  }
  Clear();
}

BOOLEAN mAppBootServicesGone;

VOID SerialPutByte(UINT8 Byte) {
  constexpr UINT16 kCom1 = 0x3F8;
  // The wait on the line status register (base + 5) is bounded: if the bit never sets, the byte is
  // written anyway, so a port that does not respond cannot hang the caller.
  for (UINTN Spin = 0; Spin < 1000000; Spin++) {
    UINT8 Status;
    __asm__ __volatile__("inb %w1, %b0" : "=a"(Status) : "Nd"((UINT16)(kCom1 + 5)));
    if ((Status & 0x20) != 0) {  // transmitter holding register empty
      break;
    }
  }
  __asm__ __volatile__("outb %b0, %w1" ::"a"(Byte), "Nd"(kCom1));
}

// 0x2000 is bit 13, SLP_EN, with the SLP_TYP field in bits 10 to 12 left at 0. Nothing halts the
// processor here, so the function returns if the write does not cut the power.
VOID AcpiPowerOff() {
  // q35: PM1a control at the ACPI base 0x600 + 4; SLP_TYP 0 (S5) with SLP_EN.
  __asm__ __volatile__("outw %w0, %w1" ::"a"((UINT16)0x2000), "Nd"((UINT16)0x604));
}
