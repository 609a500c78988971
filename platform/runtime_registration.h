// Registration of pointer variables for conversion to virtual addresses at
// SetVirtualAddressMap, through the platform's address conversion service.
#pragma once

#include "uefi/uefi.h"

// Address is the address of a 64-bit pointer variable.
//   EFI_ABORTED  the service was not found or this image is not runtime code
//                (or runs in SMM); nothing is recorded
//   otherwise    what the service's RegisterAddress / UnregisterAddress returns
EFI_STATUS RegisterRuntimeAddress(VOID *Address);
EFI_STATUS UnregisterRuntimeAddress(VOID *Address);

// Initialisation step 4: decides once whether this image registers anything
// (runtime code outside SMM) and finds the service, now or when it is
// installed. Returns EFI_SUCCESS.
EFI_STATUS RuntimeRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Initialisation step 7: registers FixedRegisterPointer. Returns EFI_SUCCESS.
EFI_STATUS FixedRegisterPointerInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Tear-down row 5: closes a pending lookup, or withdraws what steps 4 and 7
// registered. Safe to run more than once. Returns EFI_SUCCESS.
EFI_STATUS RuntimeRegistrationExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The deferred lookup's notification.
VOID EFIAPI ConversionProtocolNotify(EFI_EVENT Event, VOID *Context);
