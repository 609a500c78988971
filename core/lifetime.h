// The image's tear-down: the tear-down rows, then the events that an
// initialisation step leaves armed with no tear-down row of its own. Those
// are closed because the firmware frees the image afterwards and a later
// signal would jump into freed code.
#pragma once

#include "core/driver_steps.h"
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

// Runs the tear-down rows in order, statuses ignored, then withdraws every
// notification that initialisation left registered.
VOID RunTeardownSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
