#include "integration/harness/board_tables.h"

#include "bootscript/boot_script_format.h"
#include "flash/flash_device.h"

const EFI_GUID gQemuFlashPartSpace = FLASH_PART_TOKEN_SPACE_GUID;
const EFI_GUID gQemuFlashAccessSpace = FLASH_ACCESS_TOKEN_SPACE_GUID;
const EFI_GUID gQemuFlashInfoASpace = FLASH_INFO_A_TOKEN_SPACE_GUID;
const EFI_GUID gQemuFlashInfoBSpace = FLASH_INFO_B_TOKEN_SPACE_GUID;
const EFI_GUID gQemuBootScriptSpace = BOOT_SCRIPT_TOKEN_SPACE;
static_assert(QEMU_BOOT_SCRIPT_TOKEN == BOOT_SCRIPT_PRIVATE_TOKEN);
static_assert(QEMU_SMM_BOOT_SCRIPT_TOKEN == SMM_BOOT_SCRIPT_PRIVATE_TOKEN);

const EFI_GUID *const gQemuBoardSpaces[5] = {&gQemuFlashPartSpace, &gQemuFlashAccessSpace, &gQemuFlashInfoASpace,
                                             &gQemuFlashInfoBSpace, &gQemuBootScriptSpace};
const EFI_GUID *const gQemuFlashSpaces[4] = {&gQemuFlashPartSpace, &gQemuFlashAccessSpace, &gQemuFlashInfoASpace,
                                             &gQemuFlashInfoBSpace};

namespace {
FLASH_PART_RECORD mPartWithId = {FlashSpi, {}, 0x001740EF, 0, 0x10, 2048};
FLASH_PART_RECORD mPartAny = {FlashSpi, {}, FLASH_ID_ANY, 0, 0x10, 2048};
FLASH_SPI_ACCESS_RECORD mSpiAccess = {
    0, {0x9F, 0x20, 0x03, 0x05, 0x02, 0x0B, 0xD8, 0x01}, 0x7B2C, 0x5006, 0, 0, 0, 0, 3, 0, 0, 0, {}, 0, 4096, 0};
FLASH_PART_RECORD mPartMapped = {FlashMappedReadId, {}, 0, 0, 0x10, 16};
FLASH_MAPPED_ACCESS_RECORD mMappedAccess = {0, 0xFFC00000, 0, 0};

BOARD_PCD_TOKEN Number(const EFI_GUID *Space, UINTN Token) {
  return {Space, Token, (UINTN)(Space ? 8 : 4), FALSE, TRUE, 0, nullptr, 0};
}
BOARD_PCD_TOKEN Record(const EFI_GUID *Space, UINTN Token, VOID *Data, UINTN Size) {
  return {Space, Token, Size, TRUE, FALSE, 0, (UINT8 *)Data, Size};
}
}  // namespace

FLASH_PART_RECORD *QemuPartWithId() { return &mPartWithId; }
FLASH_PART_RECORD *QemuPartAny() { return &mPartAny; }
FLASH_SPI_ACCESS_RECORD *QemuSpiAccess() { return &mSpiAccess; }
FLASH_PART_RECORD *QemuPartMapped() { return &mPartMapped; }
FLASH_MAPPED_ACCESS_RECORD *QemuMappedAccess() { return &mMappedAccess; }

UINTN QemuBoardRows(UINT32 Candidates, BOARD_PCD_TOKEN *Rows, UINTN Capacity) {
  BOARD_PCD_TOKEN All[QEMU_BOARD_MAX_ROWS];
  UINTN Count = 0;
  All[Count++] = Number(nullptr, QEMU_FLASH_SELECTED_TOKEN);
  All[Count++] = Number(&gQemuBootScriptSpace, QEMU_BOOT_SCRIPT_TOKEN);
  All[Count++] = Number(&gQemuBootScriptSpace, QEMU_SMM_BOOT_SCRIPT_TOKEN);
  if ((Candidates & QEMU_CANDIDATE_SPI_WITH_ID) != 0) {
    All[Count++] = Record(&gQemuFlashPartSpace, 1, &mPartWithId, sizeof(mPartWithId));
    All[Count++] = Record(&gQemuFlashAccessSpace, 1, &mSpiAccess, sizeof(mSpiAccess));
  }
  if ((Candidates & QEMU_CANDIDATE_SPI_ANY) != 0) {
    All[Count++] = Record(&gQemuFlashPartSpace, 2, &mPartAny, sizeof(mPartAny));
    All[Count++] = Record(&gQemuFlashAccessSpace, 2, &mSpiAccess, sizeof(mSpiAccess));
  }
  if ((Candidates & QEMU_CANDIDATE_MAPPED) != 0) {
    All[Count++] = Record(&gQemuFlashPartSpace, 3, &mPartMapped, sizeof(mPartMapped));
    All[Count++] = Record(&gQemuFlashAccessSpace, 3, &mMappedAccess, sizeof(mMappedAccess));
  }
  if (Count > Capacity) {
    return 0;
  }
  for (UINTN I = 0; I < Count; I++) {
    Rows[I] = All[I];
  }
  return Count;
}
