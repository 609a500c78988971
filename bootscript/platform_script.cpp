#include "bootscript/platform_script.h"

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_internal.h"
#include "core/driver_globals.h"
#include "core/withdrawal.h"
#include "core/primitives.h"
#include "uefi/protocol_access.h"

PLATFORM_SCRIPT_STATE mPlatformScript;

namespace {
constexpr EFI_GUID SMM_BASE2_GUID = EFI_SMM_BASE2_PROTOCOL_GUID;

// SMM code records through the SMM path; the DXE protocol is not its to call.
BOOLEAN RunningInSmm() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(const_cast<EFI_GUID *>(&SMM_BASE2_GUID), nullptr, &Interface)) ||
      Interface == nullptr) {
    return FALSE;
  }
  auto *SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
  BOOLEAN InSmm = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmm))) {
    return FALSE;
  }
  return InSmm;
}

EFI_S3_SAVE_STATE_PROTOCOL *FindSaveState() {
  EFI_S3_SAVE_STATE_PROTOCOL *SaveState = nullptr;
  LocateProtocol(mBootServices, &SaveState);
  return SaveState;
}

// The own table's memory writes, in order, to the platform. Every entry was
// written by RecordMemoryWrite, but the walk stops at anything that does
// not parse rather than read past the table.
VOID HandOverEntries(const BOOT_SCRIPT_PRIVATE *Record) {
  const auto *Table = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Record->TableBase));
  UINT64 Offset = sizeof(BOOT_SCRIPT_TABLE_HEADER);
  while (Offset < Record->TableLength && Record->TableLength - Offset >= sizeof(BOOT_SCRIPT_MEM_WRITE)) {
    BOOT_SCRIPT_MEM_WRITE Head;
    MemCopy(&Head, Table + Offset, sizeof(Head));
    const UINT64 Data = (static_cast<UINT64>(1) << (Head.Width & 3)) * Head.Count;
    if (Head.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || Head.Length != sizeof(Head) + Data ||
        Head.Length > Record->TableLength - Offset) {
      return;
    }
    // An entry the platform refuses is lost either way: the own table
    // cannot stand in for it where the platform owns the boxes.
    PlatformScriptWrite(Head.Width, Head.Address, Head.Count, Table + Offset + sizeof(Head));
    Offset += Head.Length;
  }
}
}  // namespace

BOOLEAN PlatformScriptInit() {
  if (RunningInSmm()) {
    return FALSE;
  }
  mPlatformScript.SaveState = FindSaveState();
  return PlatformOwnsBootScript();
}

EFI_STATUS PlatformScriptWatch() {
  EFI_STATUS Status = NotifyOnProtocolInstall(&gEfiS3SaveStateProtocolGuid, TPL_CALLBACK, OnS3SaveStateInstalled,
                                              nullptr, &mPlatformScript.Registration, &mPlatformScript.Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The image may be unloaded before the protocol appears.
  return RegisterEventForWithdrawal(mPlatformScript.Event);
}

EFI_STATUS PlatformScriptWrite(UINT32 Width, UINT64 Address, UINTN Count, const VOID *Buffer) {
  EFI_S3_SAVE_STATE_PROTOCOL *SaveState = mPlatformScript.SaveState;
  // Every variadic argument fills one 64-bit slot, so the width goes as a
  // whole UINTN: a callee that reads it as the 32-bit enum reads the same.
  return SaveState->Write(SaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, static_cast<UINTN>(Width), Address, Count,
                          Buffer);
}

BOOLEAN PlatformScriptTakeOver() {
  if (PlatformOwnsBootScript()) {
    return TRUE;
  }
  // Only the boot-service code that watches for the protocol hands over;
  // SMM code reaches here through its own ready-to-lock and keeps its path.
  if (mPlatformScript.Event == nullptr) {
    return FALSE;
  }
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record != nullptr && Record->Closed && Record->TableBase != 0) {
    return FALSE;
  }
  EFI_S3_SAVE_STATE_PROTOCOL *SaveState = FindSaveState();
  if (SaveState == nullptr) {
    return FALSE;
  }
  mPlatformScript.SaveState = SaveState;
  if (Record != nullptr && !Record->Closed) {
    if (Record->TableBase != 0) {
      HandOverEntries(Record);
      mBootServices->FreePages(Record->TableBase, Record->TablePages);
    }
    // Closed with no table: no driver sharing the record appends to it or
    // saves it at the lock, and an SMM takeover finds nothing to keep.
    Record->TableBase = 0;
    Record->TableLength = 0;
    Record->TablePages = 0;
    Record->Closed = TRUE;
  }
  return TRUE;
}

VOID EFIAPI OnS3SaveStateInstalled(EFI_EVENT Event, VOID *Context) { PlatformScriptTakeOver(); }
