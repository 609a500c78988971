/*
 * Asks the SMM base protocol whether the caller executes from SMRAM; firmware without that
 * protocol simply counts as being outside SMM.
 */
#include "platform/smm_context.h"

#include "core/driver_globals.h"

namespace {
constexpr EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
}

EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol((EFI_GUID *)&kSmmBase2Guid, nullptr, (VOID **)&SmmBase))) {
    return nullptr;
  }
  return SmmBase;
}

BOOLEAN RunningInSmm() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = LocateSmmBase2();
  if (SmmBase == nullptr) {
    return FALSE;
  }
  BOOLEAN InSmram = FALSE;
  SmmBase->InSmm(SmmBase, &InSmram);
  // Folds any nonzero answer into exactly TRUE.
  return InSmram ? TRUE : FALSE;
}
