// The layout of the firmware information block, shared by the reader, the
// simulated board's builder and the real-firmware harness. Tests keep their
// own literal bytes as the independent check.
#pragma once

#include "uefi/base.h"

inline constexpr UINTN FIRMWARE_INFO_BCD_BYTES = 3;
// BCD year within the century (2000 is added), month, day.
inline constexpr UINTN FIRMWARE_INFO_BUILD_DATE_OFFSET = 0x06;
// BCD hour, minute, second.
inline constexpr UINTN FIRMWARE_INFO_BUILD_TIME_OFFSET = 0x0A;
// NUL-terminated ASCII texts; the version and product fields have fixed
// sizes, the build-date text runs up to the tagged entries at most.
inline constexpr UINTN FIRMWARE_INFO_VERSION_OFFSET = 0x0E;
inline constexpr UINTN FIRMWARE_INFO_VERSION_FIELD = 25;
inline constexpr UINTN FIRMWARE_INFO_PRODUCT_OFFSET = 0x27;
inline constexpr UINTN FIRMWARE_INFO_PRODUCT_FIELD = 26;
inline constexpr UINTN FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET = 0x41;
// NUL-terminated entries, one behind the other, each starting with its tag.
inline constexpr UINTN FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET = 0x15B;
inline constexpr CHAR8 FIRMWARE_INFO_VERSION_EX_TAG[] = "$VEREX";
inline constexpr CHAR8 FIRMWARE_INFO_PRODUCT_EX_TAG[] = "$PRODEX";
inline constexpr CHAR8 FIRMWARE_INFO_CCB_VERSION_EX_TAG[] = "$CCBVEX";
// "$RDATE" and three BCD bytes (year within the century, month, day), found
// at any offset from the first entry up to this one.
inline constexpr CHAR8 FIRMWARE_INFO_RELEASE_DATE_TAG[] = "$RDATE";
inline constexpr UINTN FIRMWARE_INFO_RELEASE_DATE_LAST_OFFSET = 0x1FF;
// Bytes a block needs: the last "$RDATE" position with its tag and date.
inline constexpr UINTN FIRMWARE_INFO_BLOCK_BYTES =
    FIRMWARE_INFO_RELEASE_DATE_LAST_OFFSET + sizeof(FIRMWARE_INFO_RELEASE_DATE_TAG) - 1 + FIRMWARE_INFO_BCD_BYTES;

static_assert(FIRMWARE_INFO_BUILD_DATE_OFFSET + FIRMWARE_INFO_BCD_BYTES <= FIRMWARE_INFO_BUILD_TIME_OFFSET);
static_assert(FIRMWARE_INFO_BUILD_TIME_OFFSET + FIRMWARE_INFO_BCD_BYTES <= FIRMWARE_INFO_VERSION_OFFSET);
static_assert(FIRMWARE_INFO_VERSION_OFFSET + FIRMWARE_INFO_VERSION_FIELD == FIRMWARE_INFO_PRODUCT_OFFSET);
static_assert(FIRMWARE_INFO_PRODUCT_OFFSET + FIRMWARE_INFO_PRODUCT_FIELD == FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET);
static_assert(FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET < FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET);
static_assert(FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET < FIRMWARE_INFO_RELEASE_DATE_LAST_OFFSET);
static_assert(sizeof(FIRMWARE_INFO_CCB_VERSION_EX_TAG) == 8, "the CCB tag is 7 characters");
static_assert(FIRMWARE_INFO_BLOCK_BYTES == 0x208);
