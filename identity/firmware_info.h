// Reader of the firmware information block: the build's date, time, version
// and product texts and tagged entries, kept in flash at
// FIRMWARE_INFO_BLOCK_ADDRESS and read there in place.
#pragma once

#include "uefi/base.h"

typedef INT32 FIRMWARE_INFO_ITEM;

enum : FIRMWARE_INFO_ITEM {
  FIRMWARE_INFO_BUILD_DATE = 0,       // "MM/DD/YYYY" from the BCD date
  FIRMWARE_INFO_BUILD_TIME = 1,       // "hh:mm:ss" from the BCD time
  FIRMWARE_INFO_VERSION = 2,          // version text
  FIRMWARE_INFO_PRODUCT = 3,          // product name
  FIRMWARE_INFO_BUILD_DATE_TEXT = 4,  // build-date text
  FIRMWARE_INFO_VERSION_EX = 5,       // text of the "$VEREX" entry
  FIRMWARE_INFO_PRODUCT_EX = 6,       // text of the "$PRODEX" entry
  FIRMWARE_INFO_CCB_VERSION_EX = 7,   // text of the "$CCBVEX" entry
  FIRMWARE_INFO_RELEASE_DATE = 8,     // "MM/DD/YYYY" behind "$RDATE"
};

// Copies one item as a NUL-terminated UCS-2 string, each byte sign-extended.
// On entry *Size is Buffer's capacity in characters; on EFI_SUCCESS and
// EFI_BUFFER_TOO_SMALL it is set to the characters needed, NUL included.
//   EFI_SUCCESS            the text was copied
//   EFI_BUFFER_TOO_SMALL   the text needs more than *Size characters; Buffer untouched
//   EFI_NOT_FOUND          date or time invalid, tag missing, no "$RDATE" in range, or
//                          the block's 4 KiB page ends before the text's NUL
//   EFI_INVALID_PARAMETER  Size or Buffer NULL, Item negative or above 8
EFI_STATUS GetFirmwareInfoString(FIRMWARE_INFO_ITEM Item, UINTN *Size, CHAR16 *Buffer);

// TRUE when Year is 1900..9999, Month 1..12, Day within the month (February
// 29 in leap years only), Hour below 24 and Minute and Second below 60.
// FALSE for NULL.
BOOLEAN IsValidFirmwareTime(const EFI_TIME *Time);

// Fills Year (2000 + the first byte), Month and Day from three BCD bytes,
// without checking the nibbles; the other fields are left alone.
//   EFI_SUCCESS            the date was stored
//   EFI_INVALID_PARAMETER  Bcd or Time NULL; Time unchanged
EFI_STATUS BcdDateToTime(const UINT8 *Bcd, EFI_TIME *Time);
