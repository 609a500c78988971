// The boot script module's own state and steps, for its tests.
#pragma once

#include "bootscript/boot_script_format.h"
#include "uefi/protocol/smm.h"

struct BOOT_SCRIPT_STATE {
  BOOT_SCRIPT_PRIVATE *BootScriptPrivate;     // the copy in use
  BOOT_SCRIPT_PRIVATE *SmmBootScriptPrivate;  // the SMM copy, in SMM only
  UINTN SmmLockLength;                        // table length with the terminate entry at SMM ready-to-lock
  EFI_EVENT ReadyToLockEvent;                 // this image's DXE-SMM ready-to-lock notification
  VOID *ReadyToLockRegistration;
  VOID *SmmReadyToLockRegistration;  // this image's SMM ready-to-lock notification
  EFI_SMM_SYSTEM_TABLE2 *Smst;
};
extern BOOT_SCRIPT_STATE mBootScript;
// The lock box client's one message buffer (ACPI NVS), NULL until set up.
extern UINT8 *mLockBoxMessageBuffer;

UINT8 *BootScriptAppendEntry(UINTN Size);
UINT8 *BootScriptReserve(UINTN Size);
UINT8 *BootScriptReserveLocked(UINTN Size);
VOID BootScriptClose();
VOID BootScriptSaveToLockBox();
VOID BootScriptMirrorEntry(const UINT8 *Entry);
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
