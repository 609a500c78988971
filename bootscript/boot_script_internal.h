// The boot script module's own state and steps, for its tests.
#pragma once

#include "bootscript/boot_script_format.h"
#include "uefi/protocol/smm.h"

struct BOOT_SCRIPT_STATE {
  BOOT_SCRIPT_PRIVATE *BootScriptPrivate;     // the copy in use
  BOOT_SCRIPT_PRIVATE *SmmBootScriptPrivate;  // the SMM copy, in SMM only
  UINTN SmmLockLength;                        // the locked box's length, learnt at SMM ready-to-lock; 0: unknown
  EFI_EVENT ReadyToLockEvent;                 // this image's DXE-SMM ready-to-lock notification
  VOID *ReadyToLockRegistration;
  VOID *SmmReadyToLockRegistration;  // this image's SMM ready-to-lock notification
  EFI_SMM_SYSTEM_TABLE2 *Smst;
};
extern BOOT_SCRIPT_STATE mBootScript;
// The lock box client's one message buffer (ACPI NVS; SMRAM in SMM code),
// NULL until set up.
extern UINT8 *mLockBoxMessageBuffer;
// The SMM system table the lock box client sends through, NULL outside SMM.
extern EFI_SMM_SYSTEM_TABLE2 *mLockBoxSmst;

// Size free bytes at the table's end, counted in TableLength; NULL when no
// space can be had, or when a changed table could not be put back from the
// locked box (the table and the record are then unchanged).
UINT8 *BootScriptAppendEntry(UINTN Size);
// Before the lock: creates the table, or moves it to 2 more pages.
UINT8 *BootScriptReserve(UINTN Size);
// After the lock, in SMM: within the pages held, then closes the table.
UINT8 *BootScriptReserveLocked(UINTN Size);
// Writes the terminate entry and the header's length.
VOID BootScriptClose();
// The table (every page held), its locked copy and its base, in that order;
// statuses ignored.
VOID BootScriptSaveToLockBox();
// Closes and saves the shared record's table once; leaves it open when no
// message buffer can be had.
VOID BootScriptCloseAndSave();
// In SMM after the lock: copies a written entry, the terminate entry behind
// it and the header's length into the in-place box; the lock box's status
// (EFI_SUCCESS otherwise).
EFI_STATUS BootScriptMirrorEntry(const UINT8 *Entry);
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
// Always EFI_SUCCESS.
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
