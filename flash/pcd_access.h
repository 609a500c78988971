// Thin operations on the two PCD protocols. Each looks its protocol up on
// first use and caches the interface. With the protocol absent the getters
// return 0 (NULL for GetPtr) and the setters do nothing: no call goes through
// a missing interface.
#pragma once

#include "uefi/uefi.h"

// PCD_PROTOCOL, default token space. Set returns the value passed.
UINT32 PcdTokenGet32(UINTN TokenNumber);
UINT32 PcdTokenSet32(UINTN TokenNumber, UINT32 Value);
// EFI_PCD_PROTOCOL, addressed by token space and token number.
UINT64 PcdSpaceGet64(const EFI_GUID *Space, UINTN TokenNumber);
UINT64 PcdSpaceSet64(const EFI_GUID *Space, UINTN TokenNumber, UINT64 Value);
VOID *PcdSpaceGetPtr(const EFI_GUID *Space, UINTN TokenNumber);
UINTN PcdSpaceGetSize(const EFI_GUID *Space, UINTN TokenNumber);
// The token after TokenNumber (0 starts), 0 after the last.
UINTN PcdSpaceNextToken(const EFI_GUID *Space, UINTN TokenNumber);
// TRUE when both protocols were found.
BOOLEAN PcdServicesPresent();
