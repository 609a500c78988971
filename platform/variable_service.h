// The way to UEFI variables that suits the context: the SMM variable service
// inside SMM, the (converted) runtime services table outside it.
#pragma once

#include "uefi/uefi.h"

#define SMM_VARIABLE_SERVICE_PROTOCOL_GUID \
  EFI_GUID_INIT(0xED32D533, 0x99E6, 0x4209, 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7)

// Initialisation step 14.
//   In SMM:      EFI_SUCCESS when the SMM variable service was found, else the
//                status of registering for its installation; the status of a
//                failed SMM base or SMST lookup
//   Outside SMM: the status of CreateEventEx for the ExitBootServices group
EFI_STATUS VariableServiceInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Tear-down row 2: undoes what step 14 set up. Safe to run more than once.
// Returns EFI_SUCCESS.
EFI_STATUS VariableServiceExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// TRUE once the ExitBootServices group was signalled: boot services are gone.
BOOLEAN VariableServiceAtRuntime();
VOID EFIAPI OnVariableExitBootServices(EFI_EVENT Event, VOID *Context);
// The status of the SMM variable service lookup.
EFI_STATUS EFIAPI OnSmmVariableInstalled(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
