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
