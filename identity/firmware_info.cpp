// Firmware information block reader. The block is read byte by byte at its
// flash address through the platform seam and never copied; whatever it
// holds, no read leaves the 4 KiB page that holds it.
#include "identity/firmware_info.h"

#include "identity/firmware_info_layout.h"

#include "core/primitives.h"
#include "platform/board_config.h"
#include "platform/platform_access.h"
#include "print/print.h"

namespace {

static_assert(FIRMWARE_INFO_BLOCK_ADDRESS >= FLASH_WINDOW_BASE &&
                  FIRMWARE_INFO_BLOCK_ADDRESS - FLASH_WINDOW_BASE < FLASH_WINDOW_SIZE,
              "the firmware information block must lie inside the flash window");

// Every read stays in the 4 KiB page that holds the block (and in the flash
// window): an erased block has no NUL, and a scan to the end of the window
// would cost millions of uncached single-byte flash reads.
constexpr UINTN BLOCK_PAGE_SIZE = 0x1000;
constexpr UINTN TO_PAGE_END = BLOCK_PAGE_SIZE - (FIRMWARE_INFO_BLOCK_ADDRESS % BLOCK_PAGE_SIZE);
constexpr UINTN TO_WINDOW_END = FLASH_WINDOW_SIZE - (FIRMWARE_INFO_BLOCK_ADDRESS - FLASH_WINDOW_BASE);
constexpr UINTN BLOCK_SPAN = TO_PAGE_END < TO_WINDOW_END ? TO_PAGE_END : TO_WINDOW_END;

constexpr UINTN RENDERED_SIZE = 32;
constexpr CHAR8 DATE_FORMAT[] = "%02d/%02d/%04d";
constexpr CHAR8 TIME_FORMAT[] = "%02d:%02d:%02d";

constexpr UINT8 DAYS_IN_MONTH[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The fixed fields and the "$RDATE" range must lie in the span.
static_assert(BLOCK_SPAN >= FIRMWARE_INFO_BLOCK_BYTES, "the firmware information block must not straddle a page end");

template <UINTN N>
constexpr UINTN TagLength(const CHAR8 (&)[N]) {
  return N - 1;
}

// Bytes [Offset, Offset + Length) of the block lie inside BLOCK_SPAN.
BOOLEAN InSpan(UINTN Offset, UINTN Length) { return !(Length > BLOCK_SPAN || Offset > BLOCK_SPAN - Length); }

// The only access to the block; callers check InWindow first.
UINT8 ReadBlockByte(UINTN Offset) { return MemRead8(static_cast<UINTN>(FIRMWARE_INFO_BLOCK_ADDRESS) + Offset); }

UINT8 BcdToBinary(UINT8 Bcd) { return static_cast<UINT8>((Bcd >> 4) * 10 + (Bcd & 0x0F)); }

// EFI_NOT_FOUND when the block's page ends before the text's NUL.
EFI_STATUS BlockTextLength(UINTN Offset, UINTN *Length) {
  for (UINTN Count = 0; InSpan(Offset, Count + 1); Count++) {
    if (ReadBlockByte(Offset + Count) == 0) {
      *Length = Count;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

BOOLEAN EntryHasTag(UINTN Offset, const CHAR8 *Tag, UINTN Length) {
  if (!InSpan(Offset, Length)) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (ReadBlockByte(Offset + Index) != static_cast<UINT8>(Tag[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Steps over an entry's text and its NUL.
EFI_STATUS SkipEntry(UINTN *Offset) {
  UINTN Length;
  EFI_STATUS Status = BlockTextLength(*Offset, &Length);
  if (Status == EFI_SUCCESS) {
    *Offset += Length + 1;
  }
  return Status;
}

// Offset of the text of items 2 to 7.
EFI_STATUS LocateText(FIRMWARE_INFO_ITEM Item, UINTN *TextOffset) {
  switch (Item) {
    case FIRMWARE_INFO_VERSION:
      *TextOffset = FIRMWARE_INFO_VERSION_OFFSET;
      return EFI_SUCCESS;
    case FIRMWARE_INFO_PRODUCT:
      *TextOffset = FIRMWARE_INFO_PRODUCT_OFFSET;
      return EFI_SUCCESS;
    case FIRMWARE_INFO_BUILD_DATE_TEXT:
      *TextOffset = FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET;
      return EFI_SUCCESS;
    default:
      break;
  }

  // The tagged entries stand in a fixed order; each is skipped only when
  // present.
  UINTN Entry = FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET;
  const CHAR8 *Tag = FIRMWARE_INFO_VERSION_EX_TAG;
  UINTN Length = TagLength(FIRMWARE_INFO_VERSION_EX_TAG);
  if (Item != FIRMWARE_INFO_VERSION_EX) {
    if (EntryHasTag(Entry, FIRMWARE_INFO_VERSION_EX_TAG, TagLength(FIRMWARE_INFO_VERSION_EX_TAG)) &&
        SkipEntry(&Entry) != EFI_SUCCESS) {
      return EFI_NOT_FOUND;
    }
    Tag = FIRMWARE_INFO_PRODUCT_EX_TAG;
    Length = TagLength(FIRMWARE_INFO_PRODUCT_EX_TAG);
    if (Item == FIRMWARE_INFO_CCB_VERSION_EX) {
      if (EntryHasTag(Entry, FIRMWARE_INFO_PRODUCT_EX_TAG, TagLength(FIRMWARE_INFO_PRODUCT_EX_TAG)) &&
          SkipEntry(&Entry) != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
      }
      Tag = FIRMWARE_INFO_CCB_VERSION_EX_TAG;
      Length = TagLength(FIRMWARE_INFO_CCB_VERSION_EX_TAG);
    }
  }
  if (!EntryHasTag(Entry, Tag, Length)) {
    return EFI_NOT_FOUND;
  }
  *TextOffset = Entry + Length;
  return EFI_SUCCESS;
}

BOOLEAN ReadBlockBytes(UINTN Offset, UINT8 *Bytes, UINTN Count) {
  if (!InSpan(Offset, Count)) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Bytes[Index] = ReadBlockByte(Offset + Index);
  }
  return TRUE;
}

// Items 0, 1 and 8: the checked date or time as text.
EFI_STATUS RenderTimeItem(FIRMWARE_INFO_ITEM Item, CHAR8 *Text, UINTN *Length) {
  EFI_TIME Time;
  MemZero(&Time, sizeof(Time));
  UINT8 Bcd[FIRMWARE_INFO_BCD_BYTES];

  if (Item == FIRMWARE_INFO_RELEASE_DATE) {
    UINTN Offset = FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET;
    while (!EntryHasTag(Offset, FIRMWARE_INFO_RELEASE_DATE_TAG, TagLength(FIRMWARE_INFO_RELEASE_DATE_TAG))) {
      if (Offset == FIRMWARE_INFO_RELEASE_DATE_LAST_OFFSET) {
        return EFI_NOT_FOUND;
      }
      Offset++;
    }
    if (!ReadBlockBytes(Offset + TagLength(FIRMWARE_INFO_RELEASE_DATE_TAG), Bcd, sizeof(Bcd))) {
      return EFI_NOT_FOUND;
    }
    BcdDateToTime(Bcd, &Time);
  } else {
    if (!ReadBlockBytes(FIRMWARE_INFO_BUILD_DATE_OFFSET, Bcd, sizeof(Bcd))) {
      return EFI_NOT_FOUND;
    }
    BcdDateToTime(Bcd, &Time);
    if (!ReadBlockBytes(FIRMWARE_INFO_BUILD_TIME_OFFSET, Bcd, sizeof(Bcd))) {
      return EFI_NOT_FOUND;
    }
    Time.Hour = BcdToBinary(Bcd[0]);
    Time.Minute = BcdToBinary(Bcd[1]);
    Time.Second = BcdToBinary(Bcd[2]);
  }

  if (!IsValidFirmwareTime(&Time)) {
    return EFI_NOT_FOUND;
  }
  if (Item == FIRMWARE_INFO_BUILD_TIME) {
    *Length = PrintToAsciiBuffer(Text, RENDERED_SIZE, TIME_FORMAT, static_cast<UINTN>(Time.Hour),
                                 static_cast<UINTN>(Time.Minute), static_cast<UINTN>(Time.Second));
  } else {
    *Length = PrintToAsciiBuffer(Text, RENDERED_SIZE, DATE_FORMAT, static_cast<UINTN>(Time.Month),
                                 static_cast<UINTN>(Time.Day), static_cast<UINTN>(Time.Year));
  }
  return EFI_SUCCESS;
}

// A byte from 0x80 up becomes 0xFF80 up.
CHAR16 SignExtendByte(UINT8 Byte) {
  return static_cast<CHAR16>(static_cast<UINT16>(static_cast<INT16>(static_cast<INT8>(Byte))));
}

}  // namespace

BOOLEAN IsValidFirmwareTime(const EFI_TIME *Time) {
  if (Time == nullptr) {
    return FALSE;
  }
  if (Time->Year < 1900 || Time->Year > 9999 || Time->Month < 1 || Time->Month > 12) {
    return FALSE;
  }
  if (Time->Day < 1 || Time->Day > DAYS_IN_MONTH[Time->Month - 1]) {
    return FALSE;
  }
  if (Time->Month == 2 && Time->Day == 29) {
    UINTN Year = Time->Year;
    BOOLEAN Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    if (!Leap) {
      return FALSE;
    }
  }
  return Time->Hour < 24 && Time->Minute < 60 && Time->Second < 60;
}

EFI_STATUS BcdDateToTime(const UINT8 *Bcd, EFI_TIME *Time) {
  if (Bcd == nullptr || Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Time->Year = static_cast<UINT16>(2000 + BcdToBinary(Bcd[0]));
  Time->Month = BcdToBinary(Bcd[1]);
  Time->Day = BcdToBinary(Bcd[2]);
  return EFI_SUCCESS;
}

EFI_STATUS GetFirmwareInfoString(FIRMWARE_INFO_ITEM Item, UINTN *Size, CHAR16 *Buffer) {
  if (Size == nullptr || Buffer == nullptr || Item < 0 || Item > FIRMWARE_INFO_RELEASE_DATE) {
    return EFI_INVALID_PARAMETER;
  }

  CHAR8 Rendered[RENDERED_SIZE];
  BOOLEAN FromBlock = FALSE;
  UINTN TextOffset = 0;
  UINTN Length = 0;
  EFI_STATUS Status;
  if (Item == FIRMWARE_INFO_BUILD_DATE || Item == FIRMWARE_INFO_BUILD_TIME || Item == FIRMWARE_INFO_RELEASE_DATE) {
    Status = RenderTimeItem(Item, Rendered, &Length);
  } else {
    FromBlock = TRUE;
    Status = LocateText(Item, &TextOffset);
    if (Status == EFI_SUCCESS) {
      Status = BlockTextLength(TextOffset, &Length);
    }
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  UINTN Capacity = *Size;
  *Size = Length + 1;
  if (Length >= Capacity) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Buffer[Index] = SignExtendByte(FromBlock ? ReadBlockByte(TextOffset + Index) : static_cast<UINT8>(Rendered[Index]));
  }
  Buffer[Length] = 0;
  return EFI_SUCCESS;
}
