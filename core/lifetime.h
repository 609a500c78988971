// Events that an initialisation step leaves armed with no tear-down row of
// its own. They are closed when the image is torn down, because the firmware
// frees the image afterwards and a later signal would jump into freed code.
#pragma once

#include "uefi/uefi.h"

inline constexpr UINTN MAX_WITHDRAWN_EVENTS = 16;

// EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when the table is full.
EFI_STATUS RegisterEventForWithdrawal(EFI_EVENT Event);
// Forgets an event its owner closed itself.
VOID ForgetEventForWithdrawal(EFI_EVENT Event);
VOID WithdrawRegisteredEvents();
