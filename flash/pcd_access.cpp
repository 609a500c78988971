#include "flash/pcd_access.h"

#include "core/driver_globals.h"
#include "uefi/protocol/pcd.h"

namespace {
PCD_PROTOCOL *mPcd;
EFI_PCD_PROTOCOL *mPcdSpace;

constexpr EFI_GUID PCD_GUID = PCD_PROTOCOL_GUID;
constexpr EFI_GUID PCD_SPACE_GUID = EFI_PCD_PROTOCOL_GUID;

// The lookup's status is not looked at: the cache stays NULL when absent.
PCD_PROTOCOL *Pcd() {
  if (mPcd == nullptr) {
    VOID *Interface = nullptr;
    mBootServices->LocateProtocol(const_cast<EFI_GUID *>(&PCD_GUID), nullptr, &Interface);
    mPcd = static_cast<PCD_PROTOCOL *>(Interface);
  }
  return mPcd;
}

EFI_PCD_PROTOCOL *PcdSpace() {
  if (mPcdSpace == nullptr) {
    VOID *Interface = nullptr;
    mBootServices->LocateProtocol(const_cast<EFI_GUID *>(&PCD_SPACE_GUID), nullptr, &Interface);
    mPcdSpace = static_cast<EFI_PCD_PROTOCOL *>(Interface);
  }
  return mPcdSpace;
}
}  // namespace

UINT32 PcdTokenGet32(UINTN TokenNumber) {
  PCD_PROTOCOL *P = Pcd();
  return P != nullptr ? P->Get32(TokenNumber) : 0;
}

UINT32 PcdTokenSet32(UINTN TokenNumber, UINT32 Value) {
  if (PCD_PROTOCOL *P = Pcd()) {
    P->Set32(TokenNumber, Value);
  }
  // Returned even when the protocol is absent, so the result does not show that the value was
  // stored.
  return Value;
}

UINT64 PcdSpaceGet64(const EFI_GUID *Space, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *P = PcdSpace();
  return P != nullptr ? P->Get64(Space, TokenNumber) : 0;
}

UINT64 PcdSpaceSet64(const EFI_GUID *Space, UINTN TokenNumber, UINT64 Value) {
  if (EFI_PCD_PROTOCOL *P = PcdSpace()) {
    P->Set64(Space, TokenNumber, Value);
  }
  return Value;
}

VOID *PcdSpaceGetPtr(const EFI_GUID *Space, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *P = PcdSpace();
  return P != nullptr ? P->GetPtr(Space, TokenNumber) : nullptr;
}

UINTN PcdSpaceGetSize(const EFI_GUID *Space, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *P = PcdSpace();
  return P != nullptr ? P->GetSize(Space, TokenNumber) : 0;
}

UINTN PcdSpaceNextToken(const EFI_GUID *Space, UINTN TokenNumber) {
  UINTN Token = TokenNumber;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Space == nullptr) {
    if (PCD_PROTOCOL *P = Pcd()) {
      Status = P->GetNextToken(nullptr, &Token);
    }
  } else if (EFI_PCD_PROTOCOL *P = PcdSpace()) {
    Status = P->GetNextToken(Space, &Token);
  }
  // The caller relies on 0 alone; a failing walk must not repeat a token.
  return EFI_ERROR(Status) ? 0 : Token;
}

UINT32 PcdSpaceConfirmTokens(const EFI_GUID *Space, const UINTN *Tokens, UINTN Count) {
  if (Count == 0 || Count > 32) {
    return 0;
  }
  const UINT32 All = Count == 32 ? 0xFFFFFFFFu : ((1u << Count) - 1);
  UINT32 Found = 0;
  UINTN Token = 0;
  for (UINTN Step = 0; Step < PCD_TOKEN_WALK_LIMIT && Found != All; Step++) {
    Token = PcdSpaceNextToken(Space, Token);
    if (Token == 0) {
      break;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Tokens[Index] == Token) {
        Found |= 1u << Index;
      }
    }
  }
  return Found;
}

BOOLEAN PcdSpaceHasToken(const EFI_GUID *Space, UINTN Token) {
  return PcdSpaceConfirmTokens(Space, &Token, 1) != 0 ? TRUE : FALSE;
}

// Performs the lookups itself, so it needs no earlier call; the second is skipped when the first
// finds nothing.
BOOLEAN PcdServicesPresent() { return (Pcd() != nullptr && PcdSpace() != nullptr) ? TRUE : FALSE; }

VOID PcdAccessReset() {
  mPcd = nullptr;
  mPcdSpace = nullptr;
}
