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
// The token after TokenNumber (0 starts), 0 after the last or when the step
// fails. Space NULL is the default space (through PCD_PROTOCOL).
UINTN PcdSpaceNextToken(const EFI_GUID *Space, UINTN TokenNumber);

// A platform's PCD service answers a token its database lacks with an
// arbitrary value, or never returns; only GetNextToken answers for it. So a
// token is confirmed in its space before it is read, sized or written.
//
// Walks Space (NULL: the default space) from its first token and returns a
// mask with bit I set when Tokens[I] is in it; Count is at most 32. The walk
// stops once every token was seen, at its end, at a failing step, or after
// PCD_TOKEN_WALK_LIMIT steps (a walk that cycles). Without the protocol: 0.
inline constexpr UINTN PCD_TOKEN_WALK_LIMIT = 0x10000;
UINT32 PcdSpaceConfirmTokens(const EFI_GUID *Space, const UINTN *Tokens, UINTN Count);
// TRUE when Token is in Space, by the walk above.
BOOLEAN PcdSpaceHasToken(const EFI_GUID *Space, UINTN Token);
// TRUE when both protocols were found.
BOOLEAN PcdServicesPresent();
