#include "integration/harness/board_pcd.h"

#include "integration/common/efi_app.h"

namespace {
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kPiPcdGuid = EFI_PCD_PROTOCOL_GUID;

// What is needed to undo one replacement. Slot 0 of mReplaced is for PCD_PROTOCOL and slot 1 for
// EFI_PCD_PROTOCOL; the forwarders depend on that order. A NULL Handle means there is nothing to
// put back.
struct REPLACED_PROTOCOL {
  const EFI_GUID *Guid;
  EFI_HANDLE Handle;
  VOID *Original;  // NULL: the firmware had none, ours went on a new handle
  VOID *Installed;
};

// Borrowed from the caller of BoardPcdInstall and not copied: writes change the caller's entries,
// and pointer reads hand out addresses inside them, so it must outlive the installation.
constinit BOARD_PCD_DATABASE *mDatabase = nullptr;
constinit BOARD_PCD_COUNTERS mCounters = {};
constinit REPLACED_PROTOCOL mReplaced[2] = {};
constinit BOOLEAN mInstalled = FALSE;

const PCD_PROTOCOL *FirmwarePcd() { return (const PCD_PROTOCOL *)mReplaced[0].Original; }
const EFI_PCD_PROTOCOL *FirmwarePiPcd() { return (const EFI_PCD_PROTOCOL *)mReplaced[1].Original; }

// A NULL space is the default space and matches only another NULL. Other spaces are compared by
// GUID contents, so callers may pass their own copy of the GUID.
BOOLEAN SameSpace(const EFI_GUID *A, const EFI_GUID *B) {
  if (A == nullptr || B == nullptr) {
    return A == B ? TRUE : FALSE;
  }
  return GuidsEqual(A, B);
}

// The first match wins if a token is listed twice. The result points into the database itself,
// which is how the write helpers change an entry in place.
BOARD_PCD_TOKEN *FindToken(const EFI_GUID *Space, UINTN Token) {
  for (UINTN Index = 0; mDatabase != nullptr && Index < mDatabase->TokenCount; Index++) {
    BOARD_PCD_TOKEN &Entry = mDatabase->Tokens[Index];
    if (Entry.TokenNumber == Token && SameSpace(Entry.TokenSpace, Space)) {
      return &Entry;
    }
  }
  return nullptr;
}

// The default space (NULL) is never owned, so a default-space token that the database does not
// list goes to the firmware.
BOOLEAN SpaceOwned(const EFI_GUID *Space) {
  for (UINTN Index = 0; Space != nullptr && mDatabase != nullptr && Index < mDatabase->OwnedSpaceCount; Index++) {
    if (GuidsEqual(mDatabase->OwnedSpaces[Index], Space)) {
      return TRUE;
    }
  }
  return FALSE;
}

// How a read is answered: from the database, as absent, or by the firmware.
enum class SOURCE { Board, Absent, Firmware };

// The order matters: a listed token is answered from the database even when its space is not
// owned, and only then does ownership decide between absent and forwarded. An absent answer counts
// as a board read, because the firmware is not asked.
SOURCE ReadSource(const EFI_GUID *Space, UINTN Token, BOARD_PCD_TOKEN **Entry) {
  *Entry = FindToken(Space, Token);
  if (*Entry != nullptr) {
    mCounters.BoardReads++;
    return SOURCE::Board;
  }
  if (SpaceOwned(Space)) {
    mCounters.BoardReads++;
    return SOURCE::Absent;
  }
  mCounters.ForwardedReads++;
  return SOURCE::Firmware;
}

// A pointer entry has no number to offer, so a numeric read of one gives 0.
UINT64 BoardNumber(const BOARD_PCD_TOKEN *Entry) { return Entry->IsPointer ? 0 : Entry->Value; }

// The shared body of the numeric reads. The entry's Size is not compared with T: a stored 0x1234
// read as UINT8 gives 0x34. Forward is called only for tokens that the database neither lists nor
// owns.
template <typename T>
T ReadNumber(const EFI_GUID *Space, UINTN Token, T (*Forward)(const EFI_GUID *, UINTN)) {
  BOARD_PCD_TOKEN *Entry = nullptr;
  switch (ReadSource(Space, Token, &Entry)) {
    case SOURCE::Board:
      return (T)BoardNumber(Entry);
    case SOURCE::Absent:
      return 0;
    case SOURCE::Firmware:
      break;
  }
  return Forward(Space, Token);
}

EFI_STATUS ForwardNumber(const EFI_GUID *Space, UINTN Token, UINTN Width, UINT64 Value);
EFI_STATUS ForwardPointer(const EFI_GUID *Space, UINTN Token, UINTN *SizeOfValue, VOID *Buffer);

BOOLEAN Forwarded(const EFI_GUID *Space, UINTN Token) {
  if (mDatabase == nullptr || !mDatabase->ForwardWrites || FindToken(Space, Token) != nullptr || SpaceOwned(Space)) {
    return FALSE;
  }
  mCounters.ForwardedWrites++;
  if (mDatabase->OnForwardedWrite != nullptr) {
    mDatabase->OnForwardedWrite(Space, Token);
  }
  return TRUE;
}

EFI_STATUS WriteNumber(const EFI_GUID *Space, UINTN Token, UINTN Width, UINT64 Value) {
  if (Forwarded(Space, Token)) {
    return ForwardNumber(Space, Token, Width, Value);
  }
  BOARD_PCD_TOKEN *Entry = FindToken(Space, Token);
  if (Entry == nullptr || !Entry->Writable || Entry->IsPointer) {
    mCounters.RefusedWrites++;
    return EFI_WRITE_PROTECTED;
  }
  if (Entry->Size != Width) {
    mCounters.RefusedWrites++;
    return EFI_INVALID_PARAMETER;
  }
  Entry->Value = Value;
  mCounters.BoardWrites++;
  return EFI_SUCCESS;
}

// ---- Forwarders to the firmware's originals (0 when the firmware had none).
UINT8 FwGet8(const EFI_GUID *G, UINTN T) {
  // A NULL GUID selects PCD_PROTOCOL, whose plain members take only a token number; a GUID selects
  // the PI protocol, whose members take both. The other forwarders, and the pointer and size
  // reads, choose in the same way.
  if (G == nullptr) return FirmwarePcd() ? FirmwarePcd()->Get8(T) : 0;
  return FirmwarePiPcd() ? FirmwarePiPcd()->Get8(G, T) : 0;
}
UINT16 FwGet16(const EFI_GUID *G, UINTN T) {
  if (G == nullptr) return FirmwarePcd() ? FirmwarePcd()->Get16(T) : 0;
  return FirmwarePiPcd() ? FirmwarePiPcd()->Get16(G, T) : 0;
}
UINT32 FwGet32(const EFI_GUID *G, UINTN T) {
  if (G == nullptr) return FirmwarePcd() ? FirmwarePcd()->Get32(T) : 0;
  return FirmwarePiPcd() ? FirmwarePiPcd()->Get32(G, T) : 0;
}
UINT64 FwGet64(const EFI_GUID *G, UINTN T) {
  if (G == nullptr) return FirmwarePcd() ? FirmwarePcd()->Get64(T) : 0;
  return FirmwarePiPcd() ? FirmwarePiPcd()->Get64(G, T) : 0;
}
BOOLEAN FwGetBool(const EFI_GUID *G, UINTN T) {
  if (G == nullptr) return FirmwarePcd() ? FirmwarePcd()->GetBool(T) : FALSE;
  return FirmwarePiPcd() ? FirmwarePiPcd()->GetBool(G, T) : FALSE;
}

EFI_STATUS ForwardNumber(const EFI_GUID *G, UINTN T, UINTN Width, UINT64 V) {
  const PCD_PROTOCOL *Pcd = FirmwarePcd();
  const EFI_PCD_PROTOCOL *Pi = FirmwarePiPcd();
  if (G == nullptr ? Pcd == nullptr : Pi == nullptr) {
    return EFI_NOT_FOUND;
  }
  switch (Width) {
    case 1:
      return G == nullptr ? Pcd->Set8(T, (UINT8)V) : Pi->Set8(G, T, (UINT8)V);
    case 2:
      return G == nullptr ? Pcd->Set16(T, (UINT16)V) : Pi->Set16(G, T, (UINT16)V);
    case 4:
      return G == nullptr ? Pcd->Set32(T, (UINT32)V) : Pi->Set32(G, T, (UINT32)V);
    default:
      return G == nullptr ? Pcd->Set64(T, V) : Pi->Set64(G, T, V);
  }
}
EFI_STATUS ForwardBool(const EFI_GUID *G, UINTN T, BOOLEAN V) {
  if (G == nullptr) {
    return FirmwarePcd() ? FirmwarePcd()->SetBool(T, V) : EFI_NOT_FOUND;
  }
  return FirmwarePiPcd() ? FirmwarePiPcd()->SetBool(G, T, V) : EFI_NOT_FOUND;
}
EFI_STATUS ForwardPointer(const EFI_GUID *G, UINTN T, UINTN *S, VOID *B) {
  if (G == nullptr) {
    return FirmwarePcd() ? FirmwarePcd()->SetPtr(T, S, B) : EFI_NOT_FOUND;
  }
  return FirmwarePiPcd() ? FirmwarePiPcd()->SetPtr(G, T, S, B) : EFI_NOT_FOUND;
}

VOID *ReadPointer(const EFI_GUID *Space, UINTN Token) {
  BOARD_PCD_TOKEN *Entry = nullptr;
  switch (ReadSource(Space, Token, &Entry)) {
    case SOURCE::Board:
      // For a number this is the address of Value; x64 is little-endian, so the first Size bytes
      // found there are the number. In both cases the caller gets live storage, and a later write
      // shows through the pointer.
      return Entry->IsPointer ? (VOID *)Entry->Data : (VOID *)&Entry->Value;
    case SOURCE::Absent:
      return nullptr;
    case SOURCE::Firmware:
      break;
  }
  if (Space == nullptr) {
    return FirmwarePcd() ? FirmwarePcd()->GetPtr(Token) : nullptr;
  }
  return FirmwarePiPcd() ? FirmwarePiPcd()->GetPtr(Space, Token) : nullptr;
}

UINTN ReadSize(const EFI_GUID *Space, UINTN Token) {
  BOARD_PCD_TOKEN *Entry = nullptr;
  switch (ReadSource(Space, Token, &Entry)) {
    case SOURCE::Board:
      // For pointer data this is the length last written by WritePointer, not the room available,
      // which is MaxSize.
      return Entry->Size;
    case SOURCE::Absent:
      return 0;
    case SOURCE::Firmware:
      break;
  }
  if (Space == nullptr) {
    return FirmwarePcd() ? FirmwarePcd()->GetSize(Token) : 0;
  }
  return FirmwarePiPcd() ? FirmwarePiPcd()->GetSize(Space, Token) : 0;
}

EFI_STATUS WritePointer(const EFI_GUID *Space, UINTN Token, UINTN *SizeOfValue, VOID *Buffer) {
  if (Forwarded(Space, Token)) {
    return ForwardPointer(Space, Token, SizeOfValue, Buffer);
  }
  BOARD_PCD_TOKEN *Entry = FindToken(Space, Token);
  if (Entry == nullptr || !Entry->Writable || !Entry->IsPointer || SizeOfValue == nullptr) {
    mCounters.RefusedWrites++;
    return EFI_WRITE_PROTECTED;
  }
  if (*SizeOfValue > Entry->MaxSize || (Buffer == nullptr && *SizeOfValue != 0)) {
    *SizeOfValue = Entry->MaxSize;
    mCounters.RefusedWrites++;
    return EFI_INVALID_PARAMETER;
  }
  CopyBytes(Entry->Data, Buffer, *SizeOfValue);
  Entry->Size = *SizeOfValue;
  mCounters.BoardWrites++;
  return EFI_SUCCESS;
}

// The firmware's lowest token of Space above Token (0: none), from a walk of
// the whole space: Token may be one of the board's that the firmware lacks,
// and the firmware's order need not be ascending;
// *Present says whether the firmware has Token itself. The walk is bounded.
UINTN FirmwareNextToken(const EFI_GUID *Space, UINTN Token, BOOLEAN *Present) {
  *Present = FALSE;
  UINTN Walk = 0;
  UINTN Next = 0;
  for (UINTN Step = 0; Step < 65536; Step++) {
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (Space == nullptr) {
      Status = FirmwarePcd() ? FirmwarePcd()->GetNextToken(nullptr, &Walk) : EFI_NOT_FOUND;
    } else {
      Status = FirmwarePiPcd() ? FirmwarePiPcd()->GetNextToken(Space, &Walk) : EFI_NOT_FOUND;
    }
    if (EFI_ERROR(Status) || Walk == 0) {
      break;
    }
    if (Walk == Token) {
      *Present = TRUE;
    } else if (Walk > Token && (Next == 0 || Walk < Next)) {
      Next = Walk;
    }
  }
  return Next;
}

// Next token in ascending token order, 0 after the last: of an owned space
// from the board's rows alone, of any other space (the default one
// included) from the firmware's tokens and the board's rows together.
EFI_STATUS NextToken(const EFI_GUID *Space, UINTN *Token) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const BOOLEAN Owned = SpaceOwned(Space);
  if (Owned) {
    mCounters.BoardReads++;
  } else {
    mCounters.ForwardedReads++;
  }
  const BOOLEAN OnBoard = FindToken(Space, *Token) != nullptr ? TRUE : FALSE;
  BOOLEAN InFirmware = FALSE;
  const UINTN FirmwareNext = Owned ? 0 : FirmwareNextToken(Space, *Token, &InFirmware);
  if (*Token != 0 && !OnBoard && !InFirmware) {
    return EFI_NOT_FOUND;
  }
  UINTN Best = FirmwareNext;
  for (UINTN Index = 0; mDatabase != nullptr && Index < mDatabase->TokenCount; Index++) {
    const BOARD_PCD_TOKEN &Entry = mDatabase->Tokens[Index];
    if (SameSpace(Entry.TokenSpace, Space) && Entry.TokenNumber > *Token && (Best == 0 || Entry.TokenNumber < Best)) {
      Best = Entry.TokenNumber;
    }
  }
  *Token = Best;
  return Best == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The same two tests as in ReadSource, but without touching the counters, for the callback
// members.
BOOLEAN Owns(const EFI_GUID *Space, UINTN Token) {
  return (FindToken(Space, Token) != nullptr || SpaceOwned(Space)) ? TRUE : FALSE;
}

// ---- EFI_PCD_PROTOCOL members.
VOID EFIAPI PiSetSku(UINTN) { mCounters.RefusedWrites++; }
UINT8 EFIAPI PiGet8(const EFI_GUID *G, UINTN T) { return ReadNumber<UINT8>(G, T, FwGet8); }
UINT16 EFIAPI PiGet16(const EFI_GUID *G, UINTN T) { return ReadNumber<UINT16>(G, T, FwGet16); }
UINT32 EFIAPI PiGet32(const EFI_GUID *G, UINTN T) { return ReadNumber<UINT32>(G, T, FwGet32); }
UINT64 EFIAPI PiGet64(const EFI_GUID *G, UINTN T) { return ReadNumber<UINT64>(G, T, FwGet64); }
VOID *EFIAPI PiGetPtr(const EFI_GUID *G, UINTN T) { return ReadPointer(G, T); }
BOOLEAN EFIAPI PiGetBool(const EFI_GUID *G, UINTN T) { return ReadNumber<BOOLEAN>(G, T, FwGetBool) ? TRUE : FALSE; }
UINTN EFIAPI PiGetSize(const EFI_GUID *G, UINTN T) { return ReadSize(G, T); }
EFI_STATUS EFIAPI PiSet8(const EFI_GUID *G, UINTN T, UINT8 V) { return WriteNumber(G, T, 1, V); }
EFI_STATUS EFIAPI PiSet16(const EFI_GUID *G, UINTN T, UINT16 V) { return WriteNumber(G, T, 2, V); }
EFI_STATUS EFIAPI PiSet32(const EFI_GUID *G, UINTN T, UINT32 V) { return WriteNumber(G, T, 4, V); }
EFI_STATUS EFIAPI PiSet64(const EFI_GUID *G, UINTN T, UINT64 V) { return WriteNumber(G, T, 8, V); }
EFI_STATUS EFIAPI PiSetPtr(const EFI_GUID *G, UINTN T, UINTN *S, VOID *B) { return WritePointer(G, T, S, B); }
EFI_STATUS EFIAPI PiSetBool(const EFI_GUID *G, UINTN T, BOOLEAN V) {
  if (Forwarded(G, T)) {
    return ForwardBool(G, T, V);
  }
  return WriteNumber(G, T, 1, V ? 1 : 0);
}
// Callbacks on board tokens are not offered; on others they are the firmware's.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  if (Owns(G, T) || FirmwarePiPcd() == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return FirmwarePiPcd()->CallbackOnSet(G, T, F);
}
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  if (Owns(G, T) || FirmwarePiPcd() == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return FirmwarePiPcd()->CancelCallback(G, T, F);
}
EFI_STATUS EFIAPI PiGetNextToken(const EFI_GUID *G, UINTN *T) { return NextToken(G, T); }
EFI_STATUS EFIAPI PiGetNextTokenSpace(const EFI_GUID **G) {
  return FirmwarePiPcd() ? FirmwarePiPcd()->GetNextTokenSpace(G) : EFI_NOT_FOUND;
}

// ---- PCD_PROTOCOL members of the default space; the Ex forms are the PI ones.
UINT8 EFIAPI Get8(UINTN T) { return PiGet8(nullptr, T); }
// The plain members are the PI ones with a NULL space, so both protocols give the same answer for
// a default-space token.
UINT16 EFIAPI Get16(UINTN T) { return PiGet16(nullptr, T); }
UINT32 EFIAPI Get32(UINTN T) { return PiGet32(nullptr, T); }
UINT64 EFIAPI Get64(UINTN T) { return PiGet64(nullptr, T); }
VOID *EFIAPI GetPtr(UINTN T) { return PiGetPtr(nullptr, T); }
BOOLEAN EFIAPI GetBool(UINTN T) { return PiGetBool(nullptr, T); }
UINTN EFIAPI GetSize(UINTN T) { return PiGetSize(nullptr, T); }
EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { return PiSet8(nullptr, T, V); }
EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) { return PiSet16(nullptr, T, V); }
EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { return PiSet32(nullptr, T, V); }
EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) { return PiSet64(nullptr, T, V); }
EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN *S, VOID *B) { return PiSetPtr(nullptr, T, S, B); }
EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) { return PiSetBool(nullptr, T, V); }
// Unlike the plain reads and writes, this member has a GUID parameter of its own, so ownership is
// tested on the pair given. It goes to the original PCD_PROTOCOL, where PiCallbackOnSet uses the
// PI one.
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  if (Owns(G, T) || FirmwarePcd() == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return FirmwarePcd()->CallbackOnSet(G, T, F);
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  if (Owns(G, T) || FirmwarePcd() == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return FirmwarePcd()->CancelCallback(G, T, F);
}
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **G) {
  return FirmwarePcd() ? FirmwarePcd()->GetNextTokenSpace(G) : EFI_NOT_FOUND;
}

// The Ex entries, and GetNextToken, can point straight at the PI functions because they take the
// same arguments, GUID first.
constinit PCD_PROTOCOL mPcdTable = {
    .SetSku = PiSetSku,
    .Get8 = Get8,
    .Get16 = Get16,
    .Get32 = Get32,
    .Get64 = Get64,
    .GetPtr = GetPtr,
    .GetBool = GetBool,
    .GetSize = GetSize,
    .Get8Ex = PiGet8,
    .Get16Ex = PiGet16,
    .Get32Ex = PiGet32,
    .Get64Ex = PiGet64,
    .GetPtrEx = PiGetPtr,
    .GetBoolEx = PiGetBool,
    .GetSizeEx = PiGetSize,
    .Set8 = Set8,
    .Set16 = Set16,
    .Set32 = Set32,
    .Set64 = Set64,
    .SetPtr = SetPtr,
    .SetBool = SetBool,
    .Set8Ex = PiSet8,
    .Set16Ex = PiSet16,
    .Set32Ex = PiSet32,
    .Set64Ex = PiSet64,
    .SetPtrEx = PiSetPtr,
    .SetBoolEx = PiSetBool,
    .CallbackOnSet = CallbackOnSet,
    .CancelCallback = CancelCallback,
    .GetNextToken = PiGetNextToken,
    .GetNextTokenSpace = GetNextTokenSpace,
};
constinit EFI_PCD_PROTOCOL mPiPcdTable = {
    .SetSku = PiSetSku,
    .Get8 = PiGet8,
    .Get16 = PiGet16,
    .Get32 = PiGet32,
    .Get64 = PiGet64,
    .GetPtr = PiGetPtr,
    .GetBool = PiGetBool,
    .GetSize = PiGetSize,
    .Set8 = PiSet8,
    .Set16 = PiSet16,
    .Set32 = PiSet32,
    .Set64 = PiSet64,
    .SetPtr = PiSetPtr,
    .SetBool = PiSetBool,
    .CallbackOnSet = PiCallbackOnSet,
    .CancelCallback = PiCancelCallback,
    .GetNextToken = PiGetNextToken,
    .GetNextTokenSpace = PiGetNextTokenSpace,
};

// Puts Ours in place of the first instance of Guid, or installs it on a new handle if there is
// none. The slot is filled in along the way so that PutBack can tell the two cases apart.
EFI_STATUS Replace(REPLACED_PROTOCOL &Slot, const EFI_GUID *Guid, VOID *Ours) {
  // Clears whatever an earlier installation left behind. The NULL Handle also matters below, where
  // InstallProtocolInterface creates a new handle for it.
  Slot = {Guid, nullptr, nullptr, Ours};
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = mAppBootServices->LocateHandleBuffer(ByProtocol, (EFI_GUID *)Guid, nullptr, &Count, &Handles);
  if (!EFI_ERROR(Status) && Count > 0) {
    Slot.Handle = Handles[0];
    // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free; the
    // one handle needed has been copied out by now.
    mAppBootServices->FreePool(Handles);
    // Original must be stored before the reinstall: that call notifies whoever registered for the
    // protocol, and they may call our table, which forwards through Original, before it returns.
    Status = mAppBootServices->HandleProtocol(Slot.Handle, (EFI_GUID *)Guid, &Slot.Original);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    return mAppBootServices->ReinstallProtocolInterface(Slot.Handle, (EFI_GUID *)Guid, Slot.Original, Ours);
  }
  if (!EFI_ERROR(Status)) {
    mAppBootServices->FreePool(Handles);
  }
  // Original stays NULL on this path, which makes the forwarders answer 0 and tells PutBack to
  // uninstall instead of reinstalling.
  return mAppBootServices->InstallProtocolInterface(&Slot.Handle, (EFI_GUID *)Guid, EFI_NATIVE_INTERFACE, Ours);
}

// Undoes one Replace. The slot keeps its contents, so the pointer to the firmware's original can
// still be read afterwards.
EFI_STATUS PutBack(REPLACED_PROTOCOL &Slot) {
  if (Slot.Handle == nullptr) {
    return EFI_SUCCESS;
  }
  if (Slot.Original == nullptr) {
    return mAppBootServices->UninstallProtocolInterface(Slot.Handle, (EFI_GUID *)Slot.Guid, Slot.Installed);
  }
  return mAppBootServices->ReinstallProtocolInterface(Slot.Handle, (EFI_GUID *)Slot.Guid, Slot.Installed,
                                                      Slot.Original);
}
}  // namespace

EFI_STATUS BoardPcdInstall(BOARD_PCD_DATABASE *Database) {
  if (mInstalled) {
    return EFI_ALREADY_STARTED;
  }
  // Set before the first Replace, because the members can be called as soon as a table is
  // installed.
  mDatabase = Database;
  mCounters = {};
  EFI_STATUS Status = Replace(mReplaced[0], &kPcdGuid, &mPcdTable);
  if (EFI_ERROR(Status)) {
    // Replace may have stored a handle before it failed; clearing it marks the slot as having
    // nothing to undo.
    mReplaced[0].Handle = nullptr;
    return Status;
  }
  Status = Replace(mReplaced[1], &kPiPcdGuid, &mPiPcdTable);
  if (EFI_ERROR(Status)) {
    mReplaced[1].Handle = nullptr;
    // The first protocol is already replaced at this point, so it is put back: a failed install
    // should not leave one protocol answering from the database and the other from the firmware.
    PutBack(mReplaced[0]);
    return Status;
  }
  mInstalled = TRUE;
  return EFI_SUCCESS;
}

// Undoes the two replacements in reverse order. The second is attempted even if the first fails,
// and the first error is the one reported.
EFI_STATUS BoardPcdRestore() {
  if (!mInstalled) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS First = PutBack(mReplaced[1]);
  EFI_STATUS Second = PutBack(mReplaced[0]);
  mInstalled = FALSE;
  return EFI_ERROR(First) ? First : Second;
}

// The live counters, not a snapshot: they go on changing with each call, and the next successful
// entry into BoardPcdInstall zeroes them.
BOARD_PCD_COUNTERS *BoardPcdCounters() { return &mCounters; }
// NULL when the firmware had no such protocol. Calls made through this pointer bypass the database
// and the counters.
const PCD_PROTOCOL *BoardPcdFirmwarePcd() { return FirmwarePcd(); }
const EFI_PCD_PROTOCOL *BoardPcdFirmwarePiPcd() { return FirmwarePiPcd(); }
// The very object that is installed, so its address can be compared with the interface a protocol
// lookup returns.
const PCD_PROTOCOL *BoardPcdTable() { return &mPcdTable; }
const EFI_PCD_PROTOCOL *BoardPcdPiTable() { return &mPiPcdTable; }
