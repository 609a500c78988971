// Selection of the board's flash part from the candidates in the PCD
// database, the remembered one first.
#include "core/primitives.h"
#include "flash/flash_device.h"
#include "flash/pcd_access.h"
#include "platform/board_config.h"

namespace {
constexpr EFI_GUID PART_SPACE = FLASH_PART_TOKEN_SPACE_GUID;
constexpr EFI_GUID ACCESS_SPACE = FLASH_ACCESS_TOKEN_SPACE_GUID;
constexpr EFI_GUID INFO_A_SPACE = FLASH_INFO_A_TOKEN_SPACE_GUID;
constexpr EFI_GUID INFO_B_SPACE = FLASH_INFO_B_TOKEN_SPACE_GUID;

// Overwritten by every candidate tried.
constinit FLASH_CANDIDATE mCandidate = {};
constinit UINT8 mMappedAccessRecord[FLASH_MAPPED_ACCESS_BUFFER_SIZE] = {};
constinit UINT8 mSpiAccessRecord[FLASH_SPI_ACCESS_BUFFER_SIZE] = {};

// A record longer than its buffer is refused rather than cut: a cut record
// would be a different part. A shorter one lands on zeros, so nothing of an
// earlier candidate remains in it.
BOOLEAN CopyRecord(VOID *Buffer, UINTN BufferSize, const VOID *Value, UINTN Size) {
  if (Size > BufferSize) {
    return FALSE;
  }
  MemZero(Buffer, BufferSize);
  MemCopy(Buffer, Value, Size);
  return TRUE;
}

// A missing info block (no pointer or size 0) leaves the field all zero; a
// longer one is cut to the field.
VOID CopyInfoBlock(UINT8 *Field, const EFI_GUID *Space, UINTN Token) {
  const UINTN Size = PcdSpaceGetSize(Space, Token);
  const VOID *Value = PcdSpaceGetPtr(Space, Token);
  MemZero(Field, FLASH_INFO_BLOCK_SIZE);
  if (Value != nullptr) {
    MemCopy(Field, Value, Size < FLASH_INFO_BLOCK_SIZE ? Size : FLASH_INFO_BLOCK_SIZE);
  }
}
}  // namespace

FLASH_CANDIDATE *TryFlashCandidate(UINTN &TokenNumber) {
  const UINTN PartSize = PcdSpaceGetSize(&PART_SPACE, TokenNumber);
  mCandidate.Size = (UINT32)(PartSize + 12);
  const VOID *Part = PcdSpaceGetPtr(&PART_SPACE, TokenNumber);
  if (Part == nullptr || !CopyRecord(&mCandidate.Part, sizeof(mCandidate.Part), Part, PartSize)) {
    return nullptr;
  }
  if (mCandidate.Part.Type > FlashSpi) {
    return nullptr;
  }
  UINTN BufferSize = FLASH_MAPPED_ACCESS_BUFFER_SIZE;
  mCandidate.AccessRecord = mMappedAccessRecord;
  if (mCandidate.Part.Type == FlashSpi) {
    BufferSize = FLASH_SPI_ACCESS_BUFFER_SIZE;
    mCandidate.AccessRecord = mSpiAccessRecord;
  }
  const UINTN AccessSize = PcdSpaceGetSize(&ACCESS_SPACE, TokenNumber);
  const VOID *Access = PcdSpaceGetPtr(&ACCESS_SPACE, TokenNumber);
  if (Access == nullptr || !CopyRecord(mCandidate.AccessRecord, BufferSize, Access, AccessSize)) {
    return nullptr;
  }
  CopyInfoBlock(mCandidate.InfoBlockA, &INFO_A_SPACE, TokenNumber);
  CopyInfoBlock(mCandidate.InfoBlockB, &INFO_B_SPACE, TokenNumber);
  if (IdentifyFlashCandidate(&mCandidate) != EFI_SUCCESS) {
    return nullptr;
  }
  return &mCandidate;
}

FLASH_CANDIDATE *SelectFlashDevice() {
  // Without both PCD services there are no candidates, and the remembered
  // token is left as it is.
  if (!PcdServicesPresent()) {
    return nullptr;
  }
  const UINTN Remembered = PcdTokenGet32(PCD_FLASH_SELECTED_TOKEN);
  UINTN Token = Remembered;
  BOOLEAN Scanning = Remembered == 0 ? TRUE : FALSE;
  for (;;) {
    if (Scanning) {
      Token = PcdSpaceNextToken(&PART_SPACE, Token);
      if (Token == 0) {
        PcdTokenSet32(PCD_FLASH_SELECTED_TOKEN, 0);
        return nullptr;
      }
    }
    FLASH_CANDIDATE *Found = TryFlashCandidate(Token);
    if (Found != nullptr) {
      PcdTokenSet32(PCD_FLASH_SELECTED_TOKEN, (UINT32)Token);
      return Found;
    }
    if (!Scanning) {
      // The remembered part failed: walk the whole space, the remembered
      // token again in its turn.
      Scanning = TRUE;
      Token = 0;
    }
  }
}

EFI_STATUS FlashDeviceTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SelectFlashDevice();
  return EFI_SUCCESS;
}
