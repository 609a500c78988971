#include "bootscript/boot_script.h"

#include "bootscript/boot_script_internal.h"
#include "bootscript/lock_box.h"
#include "bootscript/platform_script.h"
#include "core/driver_globals.h"
#include "core/withdrawal.h"
#include "core/primitives.h"
#include "flash/pcd_access.h"
#include "flash/pcd_tokens.h"

BOOT_SCRIPT_STATE mBootScript;

namespace {
constexpr EFI_GUID TOKEN_SPACE = PCD_BOOT_SCRIPT_PRIVATE.Space;
constexpr EFI_GUID TABLE_BOX = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID LOCKED_BOX = BOOT_SCRIPT_LOCKED_BOX_GUID;
constexpr EFI_GUID BASE_BOX = BOOT_SCRIPT_BASE_BOX_GUID;
constexpr EFI_GUID SMM_BASE2_GUID = EFI_SMM_BASE2_PROTOCOL_GUID;
constexpr EFI_GUID DXE_SMM_READY_TO_LOCK_GUID = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID SMM_READY_TO_LOCK_GUID = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr UINT32 TERMINATE_SIZE = sizeof(BOOT_SCRIPT_TERMINATE);
// The table and the shared record must be reachable by the resume code,
// which runs before paging is set up above 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS BELOW_4G = 0xFFFFFFFF;

UINT8 *TableAt(UINT64 Offset) {
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(mBootScript.BootScriptPrivate->TableBase + Offset));
}

BOOT_SCRIPT_TABLE_HEADER *Header() { return reinterpret_cast<BOOT_SCRIPT_TABLE_HEADER *>(TableAt(0)); }

// TRUE when Used + Size bytes fit in Capacity; written so that no sum can wrap.
BOOLEAN Fits(UINT64 Used, UINT64 Size, UINT64 Capacity) {
  return (Size <= Capacity && Used <= Capacity - Size) ? TRUE : FALSE;
}

EFI_STATUS AllocateTablePages(UINTN Pages, EFI_PHYSICAL_ADDRESS *Address) {
  *Address = BELOW_4G;
  return mBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages, Address);
}

// Takes Size bytes at the table's end; the caller checked the room.
UINT8 *Take(UINTN Size) {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  UINT8 *Entry = TableAt(Record->TableLength);
  Record->TableLength += static_cast<UINT32>(Size);
  return Entry;
}

// The locked box's length, with no byte moved: a restore into a buffer of
// no length answers it. 0 when the box does not answer, or holds no table
// that fits the pages held (a restore would then write past them).
UINTN LockedBoxLength() {
  UINTN Length = 0;
  // A restore to address 0 would ask for one in place.
  if (mBootScript.BootScriptPrivate->TableBase == 0 ||
      LockBoxRestore(&LOCKED_BOX, TableAt(0), &Length) != EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  const UINT64 Held = static_cast<UINT64>(mBootScript.BootScriptPrivate->TablePages) * BOOT_SCRIPT_PAGE_SIZE;
  if (Length < sizeof(BOOT_SCRIPT_TABLE_HEADER) + TERMINATE_SIZE || Length > Held) {
    return 0;
  }
  return Length;
}

// Puts the table back to its bytes at the lock, from the locked box, when
// something outside SMM changed it; the in-place box follows. FALSE when the
// box did not hand those bytes back whole: copying the changed table into
// the in-place box would have the resume run it, so both are left alone.
BOOLEAN PutBackFromLockedBox() {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  UINTN Length = mBootScript.SmmLockLength;
  // Asked first, so that a box of another length never reaches the table.
  if (Length == 0 || LockedBoxLength() != Length) {
    return FALSE;
  }
  if (EFI_ERROR(LockBoxRestore(&LOCKED_BOX, TableAt(0), &Length)) || Length != mBootScript.SmmLockLength) {
    return FALSE;
  }
  // The in-place box must say the same, or the resume would write back what
  // it held before.
  if (EFI_ERROR(LockBoxUpdate(&TABLE_BOX, 0, TableAt(0), mBootScript.SmmLockLength))) {
    return FALSE;
  }
  Record->TableLength = static_cast<UINT32>(mBootScript.SmmLockLength - TERMINATE_SIZE);
  return TRUE;
}

VOID WithdrawSmmReadyToLock() {
  if (mBootScript.Smst != nullptr && mBootScript.SmmReadyToLockRegistration != nullptr) {
    mBootScript.Smst->SmmRegisterProtocolNotify(&SMM_READY_TO_LOCK_GUID, nullptr,
                                                &mBootScript.SmmReadyToLockRegistration);
    mBootScript.SmmReadyToLockRegistration = nullptr;
  }
}

//   EFI_SUCCESS           armed, and withdrawn with the image
//   EFI_OUT_OF_RESOURCES  the withdrawal table is full
//   other                 CreateEvent's status; nothing armed
EFI_STATUS ArmDxeSmmReadyToLock() {
  EFI_STATUS Status = NotifyOnProtocolInstall(&DXE_SMM_READY_TO_LOCK_GUID, TPL_CALLBACK, OnDxeSmmReadyToLock, nullptr,
                                              &mBootScript.ReadyToLockRegistration, &mBootScript.ReadyToLockEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The image may be unloaded before the platform locks SMM.
  return RegisterEventForWithdrawal(mBootScript.ReadyToLockEvent);
}
}  // namespace

UINT8 *BootScriptReserve(UINTN Size) {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record->TableBase == 0) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    const UINT16 Pages = BOOT_SCRIPT_RESERVE_PAGES + 2;
    if (EFI_ERROR(AllocateTablePages(Pages, &Address))) {
      return nullptr;
    }
    auto *NewHeader = reinterpret_cast<BOOT_SCRIPT_TABLE_HEADER *>(static_cast<UINTN>(Address));
    MemZero(NewHeader, sizeof(*NewHeader));
    NewHeader->OpCode = BOOT_SCRIPT_TABLE_HEADER_OPCODE;
    NewHeader->Length = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    Record->TableBase = Address;
    Record->TableLength = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    Record->TablePages = Pages;
  }
  const UINT64 Usable = static_cast<UINT64>(Record->TablePages - BOOT_SCRIPT_RESERVE_PAGES) * BOOT_SCRIPT_PAGE_SIZE;
  const UINT64 Needed = static_cast<UINT64>(Size) + TERMINATE_SIZE;
  if (!Fits(Record->TableLength, Needed, Usable)) {
    if (Record->TablePages > 0xFFFF - 2) {
      return nullptr;
    }
    const UINT16 Pages = static_cast<UINT16>(Record->TablePages + 2);
    const UINT64 NewUsable = static_cast<UINT64>(Pages - BOOT_SCRIPT_RESERVE_PAGES) * BOOT_SCRIPT_PAGE_SIZE;
    if (!Fits(Record->TableLength, Needed, NewUsable)) {
      return nullptr;
    }
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (EFI_ERROR(AllocateTablePages(Pages, &Address))) {
      return nullptr;
    }
    MemCopy(reinterpret_cast<VOID *>(static_cast<UINTN>(Address)), TableAt(0), Record->TableLength);
    mBootServices->FreePages(Record->TableBase, Record->TablePages);
    Record->TableBase = Address;
    Record->TablePages = Pages;
  }
  return Take(Size);
}

UINT8 *BootScriptReserveLocked(UINTN Size) {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record->TableBase == 0) {
    return nullptr;
  }
  const UINT64 Held = static_cast<UINT64>(Record->TablePages) * BOOT_SCRIPT_PAGE_SIZE;
  if (!Fits(Record->TableLength, static_cast<UINT64>(Size) + TERMINATE_SIZE, Held)) {
    return nullptr;
  }
  UINT8 *Entry = Take(Size);
  BootScriptClose();
  return Entry;
}

VOID BootScriptClose() {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record == nullptr || Record->TableBase == 0) {
    return;
  }
  auto *Terminate = reinterpret_cast<BOOT_SCRIPT_TERMINATE *>(TableAt(Record->TableLength));
  Terminate->OpCode = BOOT_SCRIPT_TERMINATE_OPCODE;
  Terminate->Length = TERMINATE_SIZE;
  Header()->TableLength = Record->TableLength + TERMINATE_SIZE;
}

UINT8 *BootScriptAppendEntry(UINTN Size) {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record == nullptr) {
    return nullptr;
  }
  if (!Record->Closed) {
    return BootScriptReserve(Size);
  }
  if (!Record->InSmm) {
    return nullptr;
  }
  if (Record->TableBase == 0) {
    return nullptr;
  }
  if (Header()->TableLength != Record->TableLength + TERMINATE_SIZE && !PutBackFromLockedBox()) {
    return nullptr;
  }
  // The in-place box follows once the entry is written (BootScriptMirrorEntry).
  return BootScriptReserveLocked(Size);
}

EFI_STATUS BootScriptMirrorEntry(const UINT8 *Entry) {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record == nullptr || !Record->Closed || !Record->InSmm) {
    return EFI_SUCCESS;
  }
  // The in-place box covers every page the table holds, so the entry and the
  // terminate entry behind it are kept whole: the resume replays no byte that
  // the operating system could have written. The box stays a table the
  // resume can run after each message: the entry's body and the new
  // terminate entry first, then the header's length, then the entry's head
  // over the old terminate entry, where a replay ends until then.
  const UINTN Offset = static_cast<UINTN>(reinterpret_cast<UINTN>(Entry) - Record->TableBase);
  const UINTN Length = reinterpret_cast<const BOOT_SCRIPT_ENTRY_HEAD *>(Entry)->Length;
  const UINTN Head = sizeof(BOOT_SCRIPT_ENTRY_HEAD);
  EFI_STATUS Status = LockBoxUpdate(&TABLE_BOX, Offset + Head, Entry + Head, Length - Head + TERMINATE_SIZE);
  if (!EFI_ERROR(Status)) {
    Status = LockBoxUpdate(&TABLE_BOX, offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), &Header()->TableLength,
                           sizeof(Header()->TableLength));
  }
  if (!EFI_ERROR(Status)) {
    Status = LockBoxUpdate(&TABLE_BOX, Offset, Entry, Head);
  }
  return Status;
}

EFI_STATUS RecordMemoryWrite(UINT32 Width, UINT64 Address, UINTN Count, const VOID *Buffer) {
  const UINTN Unit = static_cast<UINTN>(1) << (Width & 3);
  // Count is checked first so that Unit * Count cannot wrap.
  if (Count > BOOT_SCRIPT_MAX_ENTRY_DATA || Unit * Count > BOOT_SCRIPT_MAX_ENTRY_DATA) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN DataSize = Unit * Count;
  if (DataSize != 0 && Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (PlatformOwnsBootScript()) {
    return PlatformScriptWrite(Width, Address, Count, Buffer);
  }
  const UINTN Length = sizeof(BOOT_SCRIPT_MEM_WRITE) + DataSize;
  UINT8 *Entry = BootScriptAppendEntry(Length);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOT_SCRIPT_MEM_WRITE Head;
  Head.OpCode = EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE;
  Head.Length = static_cast<UINT8>(Length);
  Head.Width = Width;
  Head.Count = static_cast<UINT32>(Count);
  Head.Address = Address;
  MemCopy(Entry, &Head, sizeof(Head));
  MemCopy(Entry + sizeof(Head), Buffer, DataSize);
  if (EFI_ERROR(BootScriptMirrorEntry(Entry))) {
    // The in-place box, which the resume writes back, ends where the table
    // ended before; so does the table again, and the caller is told.
    mBootScript.BootScriptPrivate->TableLength -= static_cast<UINT32>(Length);
    BootScriptClose();
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

VOID BootScriptSaveToLockBox() {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  // With no table there is nothing to keep; saving "3 bytes at 0" in place
  // would have the resume write over address 0.
  if (Record->TableBase == 0) {
    return;
  }
  const VOID *Table = TableAt(0);
  const UINTN Length = Record->TableLength + TERMINATE_SIZE;
  // The pages never move after the lock, and SMM code appends within them:
  // the in-place box holds them all so that every appended byte is kept.
  const UINTN Held = static_cast<UINTN>(Record->TablePages) * BOOT_SCRIPT_PAGE_SIZE;
  LockBoxSave(&TABLE_BOX, Table, Held);
  LockBoxSetAttributes(&TABLE_BOX, LOCK_BOX_ATTRIBUTE_IN_PLACE);
  LockBoxSave(&LOCKED_BOX, Table, Length);
  LockBoxSave(&BASE_BOX, &Record->TableBase, sizeof(Record->TableBase));
  LockBoxSetAttributes(&BASE_BOX, LOCK_BOX_ATTRIBUTE_IN_PLACE);
}

VOID BootScriptCloseAndSave() {
  BOOT_SCRIPT_PRIVATE *Record = mBootScript.BootScriptPrivate;
  if (Record == nullptr || Record->Closed) {
    return;
  }
  // A table closed unsaved could never be saved by anyone: without a message
  // buffer it stays open for another driver or the SMM takeover.
  if (EFI_ERROR(LockBoxBufferInit())) {
    return;
  }
  BootScriptClose();
  Record->Closed = TRUE;
  BootScriptSaveToLockBox();
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(
          mBootServices->LocateProtocol(const_cast<EFI_GUID *>(&DXE_SMM_READY_TO_LOCK_GUID), nullptr, &Interface))) {
    return;
  }
  // A platform that now owns the script gets the entries instead.
  if (PlatformScriptTakeOver()) {
    return;
  }
  BootScriptCloseAndSave();
}

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  if (mBootScript.SmmBootScriptPrivate == nullptr ||
      mBootScript.BootScriptPrivate == mBootScript.SmmBootScriptPrivate) {
    return EFI_SUCCESS;
  }
  // A driver may have made the record after this image started; its token
  // was confirmed at init.
  mBootScript.BootScriptPrivate = reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(
      static_cast<UINTN>(PcdSpaceGet64(&TOKEN_SPACE, BOOT_SCRIPT_PRIVATE_TOKEN)));
  // SMM is being locked whether or not the DXE announcement came first (its
  // notifications may not have run yet): the table is closed and saved here.
  BootScriptCloseAndSave();
  BOOT_SCRIPT_PRIVATE *Smm = mBootScript.SmmBootScriptPrivate;
  if (Smm->TableBase == 0 && mBootScript.BootScriptPrivate != nullptr) {
    MemCopy(Smm, mBootScript.BootScriptPrivate, sizeof(*Smm));
  }
  // After the lock the table is never moved or grown, and with no record
  // there is none to append to: appends then fail.
  Smm->Closed = TRUE;
  mBootScript.BootScriptPrivate = Smm;
  Smm->InSmm = TRUE;
  mBootScript.SmmLockLength = LockedBoxLength();
  return EFI_SUCCESS;
}

EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The platform keeps the script and its lock boxes: no record, no table,
  // no notification and no lock box message of this code's own.
  if (PlatformScriptInit()) {
    return EFI_SUCCESS;
  }
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  BOOLEAN InSmm = FALSE;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(mBootServices->LocateProtocol(const_cast<EFI_GUID *>(&SMM_BASE2_GUID), nullptr, &Interface)) &&
      Interface != nullptr) {
    SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
    if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmm))) {
      InSmm = FALSE;
    }
  }
  // A platform whose database lacks the record tokens answers them with
  // arbitrary values: one walk confirms both (the SMM one only in SMM).
  const UINTN RecordTokens[2] = {PCD_BOOT_SCRIPT_PRIVATE.Token, PCD_SMM_BOOT_SCRIPT_PRIVATE.Token};
  const UINT32 Present = PcdSpaceConfirmTokens(&TOKEN_SPACE, RecordTokens, InSmm ? 2 : 1);
  if ((Present & 1) == 0) {
    // No record token: no boot script, and nothing stored.
    return EFI_NOT_FOUND;
  }
  auto *Shared = reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(
      static_cast<UINTN>(PcdSpaceGet64(&TOKEN_SPACE, PCD_BOOT_SCRIPT_PRIVATE.Token)));
  // Every lock box request is sent from this buffer; without it nothing
  // could be saved at the lock. SMM code gets its own in SMRAM below.
  if (!InSmm) {
    LockBoxBufferInit();
    RegisterWithdrawFunction(LockBoxBufferFini);
  }
  BOOLEAN Arm = FALSE;
  if (Shared == nullptr && !InSmm) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (EFI_ERROR(AllocateTablePages(1, &Address))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Shared = reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(static_cast<UINTN>(Address));
    MemZero(Shared, sizeof(*Shared));
    PcdSpaceSet64(&TOKEN_SPACE, BOOT_SCRIPT_PRIVATE_TOKEN, Address);
    Arm = TRUE;
  } else if (Shared != nullptr && !InSmm && !Shared->Closed) {
    // The driver that armed the record's notification may be unloaded
    // before the lock; every driver that shares an open record arms its
    // own, and Closed makes all but the first do nothing.
    Arm = TRUE;
  }
  // Set before arming: the first signal comes at once, and when the platform
  // is already locked it is the only one.
  mBootScript.BootScriptPrivate = Shared;
  if (Arm) {
    ArmDxeSmmReadyToLock();
  }
  // A platform that publishes its script later gets the entries then.
  if (!InSmm) {
    PlatformScriptWatch();
  }
  if (SmmBase == nullptr || !InSmm) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst)) || Smst == nullptr) {
    return EFI_SUCCESS;
  }
  mBootScript.Smst = Smst;
  if ((Present & 2) == 0) {
    // No SMM record token: SMM code cannot take the table over.
    return EFI_NOT_FOUND;
  }
  LockBoxUseSmm(Smst);
  LockBoxBufferInit();
  RegisterWithdrawFunction(LockBoxBufferFini);
  auto *Smm = reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(
      static_cast<UINTN>(PcdSpaceGet64(&TOKEN_SPACE, SMM_BOOT_SCRIPT_PRIVATE_TOKEN)));
  if (Smm == nullptr) {
    VOID *Pool = nullptr;
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_PRIVATE), &Pool)) ||
        Pool == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Smm = static_cast<BOOT_SCRIPT_PRIVATE *>(Pool);
    MemZero(Smm, sizeof(*Smm));
    PcdSpaceSet64(&TOKEN_SPACE, SMM_BOOT_SCRIPT_PRIVATE_TOKEN, reinterpret_cast<UINTN>(Smm));
  }
  mBootScript.SmmBootScriptPrivate = Smm;
  if (!EFI_ERROR(Smst->SmmRegisterProtocolNotify(&SMM_READY_TO_LOCK_GUID, OnSmmReadyToLock,
                                                 &mBootScript.SmmReadyToLockRegistration))) {
    // As the DXE notification: an SMM image refused at its entry is unloaded.
    RegisterWithdrawFunction(WithdrawSmmReadyToLock);
  }
  return EFI_SUCCESS;
}
