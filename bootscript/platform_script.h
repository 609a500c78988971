// The platform's own boot script. A platform that publishes
// EFI_S3_SAVE_STATE_PROTOCOL keeps the S3 script itself and saves it under
// the lock boxes this code would use; the driver's entries then go to that
// script, and its own table, record and boxes are never made or saved.
#pragma once

#include "uefi/protocol/s3_save_state.h"
#include "uefi/uefi.h"

struct PLATFORM_SCRIPT_STATE {
  EFI_S3_SAVE_STATE_PROTOCOL *SaveState;  // non-NULL once the platform owns the script
  EFI_EVENT Event;                        // the protocol's install notification
  VOID *Registration;
};
extern PLATFORM_SCRIPT_STATE mPlatformScript;

// Boot-service code on a platform that already publishes the protocol:
// TRUE, and the platform owns the script from now on. In SMM, or without
// the protocol, FALSE.
BOOLEAN PlatformScriptInit();
// Boot-service code keeping its own table: hands over to the platform if
// the protocol appears before the lock. EFI_SUCCESS, or the status of
// arming the notification.
EFI_STATUS PlatformScriptWatch();
inline BOOLEAN PlatformOwnsBootScript() { return mPlatformScript.SaveState != nullptr ? TRUE : FALSE; }
// One memory write into the platform's script; the platform's status.
EFI_STATUS PlatformScriptWrite(UINT32 Width, UINT64 Address, UINTN Count, const VOID *Buffer);
// When the protocol is present and the own table was not saved yet: gives
// the table's entries to the platform, frees the table, marks the record
// closed with no table (nothing is saved at the lock) and returns TRUE.
// FALSE without the protocol, in code that does not watch for it (SMM), or
// once the own table was saved at the lock (it stays the one restored).
BOOLEAN PlatformScriptTakeOver();
VOID EFIAPI OnS3SaveStateInstalled(EFI_EVENT Event, VOID *Context);
