// Whether this code runs inside SMM, asked of EFI_SMM_BASE2_PROTOCOL.
#pragma once

#include "uefi/uefi.h"

// The SMM base protocol, or NULL when the firmware has none.
EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2();
// TRUE only when the SMM base protocol is there and its InSmm reports TRUE;
// InSmm is given a BOOLEAN preset to FALSE.
BOOLEAN RunningInSmm();
