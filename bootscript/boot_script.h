// The S3 boot script table shared by every driver of this build: register
// writes recorded at boot and replayed by the platform at S3 resume.
#pragma once

#include "uefi/uefi.h"

// Width codes of a memory-write entry: the unit is 1 << (Width AND 3) bytes.
enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16 = 1,
  EfiBootScriptWidthUint32 = 2,
  EfiBootScriptWidthUint64 = 3,
};

// Appends one memory-write entry of Count units read from Buffer.
//   EFI_SUCCESS            recorded
//   EFI_OUT_OF_RESOURCES   no entry space (no pages, or boot-service code
//                          after the table was closed at ready-to-lock)
//   EFI_INVALID_PARAMETER  more data than one entry's 8-bit length holds
//                          (236 bytes), or no Buffer for a Count above 0;
//                          the table is unchanged
EFI_STATUS RecordMemoryWrite(UINT32 Width, UINT64 Address, UINTN Count, const VOID *Buffer);

// Initialisation step 10: finds or makes the shared record, arms the
// ready-to-lock notifications and sets up the lock box message buffer.
//   EFI_SUCCESS           done (also without SMM or without a table yet)
//   EFI_NOT_FOUND         the PCD database has no record token (no boot
//                         script), or in SMM no SMM record token (no SMM
//                         takeover); nothing was stored in the database
//   EFI_OUT_OF_RESOURCES  a record could not be allocated
EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
