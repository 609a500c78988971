// A list head shared between drivers through SHARED_LIST_PROTOCOL: the first
// driver publishes an empty list, later ones use the same head.
#pragma once

#include "uefi/uefi.h"

#define SHARED_LIST_PROTOCOL_GUID \
  EFI_GUID_INIT(0xD1D417D5, 0x5264, 0x4369, 0xA3, 0x83, 0xF5, 0xF3, 0xC6, 0x19, 0x49, 0x28)

// Forward link, then back link; an empty list points at itself both ways.
struct SHARED_LIST_HEAD {
  SHARED_LIST_HEAD *ForwardLink;
  SHARED_LIST_HEAD *BackLink;
};
static_assert(sizeof(SHARED_LIST_HEAD) == 16);

extern SHARED_LIST_HEAD *SharedListHead;

// Initialisation step 15.
//   EFI_SUCCESS           in SMM (nothing done), the list found, or published
//   EFI_OUT_OF_RESOURCES  no pool for the head
//   other                 InstallProtocolInterface's status; nothing published
EFI_STATUS SharedListInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
