// What a subsystem leaves armed that must be withdrawn before the image is
// freed: a later signal would jump into freed code. The tear-down
// (entry/teardown.h) withdraws it all.
#pragma once

#include "uefi/uefi.h"

inline constexpr UINTN MAX_WITHDRAWN_EVENTS = 16;

// EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when the table is full.
EFI_STATUS RegisterEventForWithdrawal(EFI_EVENT Event);
// Forgets an event its owner closed itself.
VOID ForgetEventForWithdrawal(EFI_EVENT Event);
VOID WithdrawRegisteredEvents();

// Registrations that are not events (an SMM protocol notification, say) are
// withdrawn by their owner's function, run at the same point.
inline constexpr UINTN MAX_WITHDRAW_FUNCTIONS = 4;
typedef VOID (*WITHDRAW_FUNCTION)();
// EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when the table is full.
EFI_STATUS RegisterWithdrawFunction(WITHDRAW_FUNCTION Withdraw);

