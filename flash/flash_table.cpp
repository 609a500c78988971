// Selection of the board's flash part from the candidates in the PCD
// database, the remembered one first.
#include "core/primitives.h"
#include "flash/flash_device.h"
#include "flash/pcd_access.h"
#include "flash/pcd_tokens.h"
#include "platform/board_config.h"

namespace {
// Copies, so that the image holds the GUIDs and not the whole token table.
constexpr EFI_GUID PART_SPACE = PCD_FLASH_PART.Space;
constexpr EFI_GUID ACCESS_SPACE = PCD_FLASH_ACCESS.Space;
constexpr EFI_GUID INFO_A_SPACE = PCD_FLASH_INFO_A.Space;
constexpr EFI_GUID INFO_B_SPACE = PCD_FLASH_INFO_B.Space;
static_assert(PCD_FLASH_SELECTED.DefaultSpace, "the remembered token is reached through PCD_PROTOCOL by number");

// Candidates are confirmed in the other three spaces this many at a time:
// one walk of each space per batch, not one per token.
constexpr UINTN CANDIDATE_BATCH = 16;
static_assert(CANDIDATE_BATCH <= 32, "a batch is confirmed into a 32-bit mask");

struct CANDIDATE_BATCH_STATE {
  UINTN Count;
  UINTN Tokens[CANDIDATE_BATCH];
  UINT32 Present[CANDIDATE_BATCH];  // FLASH_TOKEN_IN_* of each token
};

// Overwritten by every candidate tried.
constinit FLASH_CANDIDATE mCandidate = {};
constinit UINT8 mMappedAccessRecord[FLASH_MAPPED_ACCESS_BUFFER_SIZE] = {};
constinit UINT8 mSpiAccessRecord[FLASH_SPI_ACCESS_BUFFER_SIZE] = {};

// A record longer than its buffer is refused rather than cut: a cut record
// would be a different part. A shorter one lands on zeros, so nothing of an
// earlier candidate remains in it. An empty one is no record: all zeros would
// make a type-0 part whose commands go to physical address 0.
BOOLEAN CopyRecord(VOID *Buffer, UINTN BufferSize, const VOID *Value, UINTN Size) {
  if (Value == nullptr || Size == 0 || Size > BufferSize) {
    return FALSE;
  }
  MemZero(Buffer, BufferSize);
  MemCopy(Buffer, Value, Size);
  return TRUE;
}

// A missing info block (not in its space, no pointer or size 0) leaves the
// field all zero; a longer one is cut to the field.
VOID CopyInfoBlock(UINT8 *Field, const EFI_GUID *Space, UINTN Token, BOOLEAN Present) {
  MemZero(Field, FLASH_INFO_BLOCK_SIZE);
  if (!Present) {
    return;
  }
  const UINTN Size = PcdSpaceGetSize(Space, Token);
  const VOID *Value = PcdSpaceGetPtr(Space, Token);
  if (Value != nullptr) {
    MemCopy(Field, Value, Size < FLASH_INFO_BLOCK_SIZE ? Size : FLASH_INFO_BLOCK_SIZE);
  }
}

// Marks in which of the access and info spaces each token of the batch is;
// the part space was confirmed by the caller.
VOID ConfirmBatch(CANDIDATE_BATCH_STATE &Batch) {
  const UINT32 Access = PcdSpaceConfirmTokens(&ACCESS_SPACE, Batch.Tokens, Batch.Count);
  const UINT32 InfoA = PcdSpaceConfirmTokens(&INFO_A_SPACE, Batch.Tokens, Batch.Count);
  const UINT32 InfoB = PcdSpaceConfirmTokens(&INFO_B_SPACE, Batch.Tokens, Batch.Count);
  for (UINTN Index = 0; Index < Batch.Count; Index++) {
    const UINT32 Bit = 1u << Index;
    Batch.Present[Index] |= ((Access & Bit) != 0 ? FLASH_TOKEN_IN_ACCESS : 0) |
                            ((InfoA & Bit) != 0 ? FLASH_TOKEN_IN_INFO_A : 0) |
                            ((InfoB & Bit) != 0 ? FLASH_TOKEN_IN_INFO_B : 0);
  }
}

// The remembered token came from storage: it is a candidate only when the
// part space holds it.
FLASH_CANDIDATE *TryRemembered(UINTN Remembered) {
  CANDIDATE_BATCH_STATE Batch = {1, {Remembered}, {0}};
  if (!PcdSpaceHasToken(&PART_SPACE, Remembered)) {
    return nullptr;
  }
  Batch.Present[0] = FLASH_TOKEN_IN_PART;
  ConfirmBatch(Batch);
  return TryFlashCandidate(Batch.Tokens[0], Batch.Present[0]);
}

// Every token of the part space in its order, a batch at a time; Token is
// the one that identified.
FLASH_CANDIDATE *TryEveryCandidate(UINTN &Token) {
  CANDIDATE_BATCH_STATE Batch;
  UINTN Last = 0;
  for (UINTN Walked = 0; Walked < PCD_TOKEN_WALK_LIMIT;) {
    Batch.Count = 0;
    while (Batch.Count < CANDIDATE_BATCH && Walked < PCD_TOKEN_WALK_LIMIT) {
      Last = PcdSpaceNextToken(&PART_SPACE, Last);
      Walked++;
      if (Last == 0) {
        break;
      }
      Batch.Tokens[Batch.Count] = Last;
      Batch.Present[Batch.Count] = FLASH_TOKEN_IN_PART;
      Batch.Count++;
    }
    if (Batch.Count == 0) {
      return nullptr;
    }
    ConfirmBatch(Batch);
    for (UINTN Index = 0; Index < Batch.Count; Index++) {
      FLASH_CANDIDATE *Found = TryFlashCandidate(Batch.Tokens[Index], Batch.Present[Index]);
      if (Found != nullptr) {
        Token = Batch.Tokens[Index];
        return Found;
      }
    }
    if (Last == 0) {
      return nullptr;
    }
  }
  return nullptr;
}
}  // namespace

FLASH_CANDIDATE *TryFlashCandidate(UINTN &TokenNumber, UINT32 Present) {
  if ((Present & FLASH_TOKEN_IN_PART) == 0) {
    return nullptr;
  }
  const UINTN PartSize = PcdSpaceGetSize(&PART_SPACE, TokenNumber);
  mCandidate.Size = (UINT32)(PartSize + 12);
  const VOID *Part = PcdSpaceGetPtr(&PART_SPACE, TokenNumber);
  if (!CopyRecord(&mCandidate.Part, sizeof(mCandidate.Part), Part, PartSize)) {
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
  if ((Present & FLASH_TOKEN_IN_ACCESS) == 0) {
    return nullptr;
  }
  const UINTN AccessSize = PcdSpaceGetSize(&ACCESS_SPACE, TokenNumber);
  const VOID *Access = PcdSpaceGetPtr(&ACCESS_SPACE, TokenNumber);
  if (!CopyRecord(mCandidate.AccessRecord, BufferSize, Access, AccessSize)) {
    return nullptr;
  }
  CopyInfoBlock(mCandidate.InfoBlockA, &INFO_A_SPACE, TokenNumber, (Present & FLASH_TOKEN_IN_INFO_A) != 0);
  CopyInfoBlock(mCandidate.InfoBlockB, &INFO_B_SPACE, TokenNumber, (Present & FLASH_TOKEN_IN_INFO_B) != 0);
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
  // Without the remembered-token PCD every boot walks the whole space, and
  // nothing is written.
  const BOOLEAN CanRemember = PcdSpaceHasToken(nullptr, PCD_FLASH_SELECTED.Token);
  const UINTN Remembered = CanRemember ? PcdTokenGet32(PCD_FLASH_SELECTED.Token) : 0;
  UINTN Token = Remembered;
  FLASH_CANDIDATE *Found = Remembered != 0 ? TryRemembered(Remembered) : nullptr;
  if (Found == nullptr) {
    // The remembered part failed, or there was none: walk the whole space,
    // the remembered token again in its turn.
    Token = 0;
    Found = TryEveryCandidate(Token);
  }
  if (CanRemember) {
    PcdTokenSet32(PCD_FLASH_SELECTED.Token, (UINT32)Token);
  }
  return Found;
}

EFI_STATUS FlashDeviceTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SelectFlashDevice();
  return EFI_SUCCESS;
}
