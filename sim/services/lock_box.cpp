/*
 * Lock box messages are answered by copying bytes between live allocations and the handler's own
 * list of boxes. Handle judges from where the block lies whether SMM sent it, applies the lock,
 * passes the body to one of four private methods and writes their status back into the block.
 * Those methods share mBoxes and put an address through IsCallerMemory before they copy from or to
 * it. FirmwareRam builds a memory test of the kind the constructor takes.
 */
#include "sim/services/lock_box.h"

#include <cstring>

#include "bootscript/lock_box.h"
#include "sim/uefi_core/firmware.h"

namespace sim {
namespace {
// The fields are copied out with memcpy because a parameter block may start at any address,
// aligned or not.
uint64_t Read64(const uint8_t *P) {
  uint64_t V;
  std::memcpy(&V, P, 8);
  return V;
}
uint32_t Read32(const uint8_t *P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
void Write64(uint8_t *P, uint64_t V) { std::memcpy(P, &V, 8); }
EFI_GUID ReadGuid(const uint8_t *P) {
  EFI_GUID G;
  std::memcpy(&G, P, sizeof(G));
  return G;
}
uint8_t *At(uint64_t Address) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Address)); }

// Written with subtractions so that no sum can wrap. For R = {0x1000, 0x100}, Base 0x10F0 with
// Size 0x10 fits (0xF0 <= 0xF0), while Size 0x11 does not (0xF0 > 0xEF).
bool Within(uint64_t Base, uint64_t Size, const AddressRange &R) {
  return Base >= R.Base && Size <= R.Size && Base - R.Base <= R.Size - Size;
}
bool Overlaps(uint64_t Base, uint64_t Size, const AddressRange &R) {
  if (Size == 0) return false;
  // Both ranges are non-empty; compare the last bytes so that nothing wraps.
  const uint64_t Last = Base + (Size - 1);
  if (Last < Base) return true;  // wraps the address space: overlaps everything
  const uint64_t RLast = R.Base + (R.Size - 1);
  return R.Size != 0 && Base <= RLast && R.Base <= Last;
}

// Body offsets after the 16-byte parameter header.
constexpr size_t kParamHeader = sizeof(LOCK_BOX_PARAMETER_HEADER);
// The same offsets mean different things per command: save and restore keep buffer and length in
// fields 1 and 2, update keeps offset, buffer and length in 1 to 3, and set attributes uses field
// 1 alone.
constexpr size_t kGuid = 0, kField1 = 16, kField2 = 24, kField3 = 32;

// Zero doubles as the mark of an unknown command, which Handle tests before anything else is
// decided.
size_t BlockSize(uint32_t Command) {
  switch (Command) {
    case LOCK_BOX_COMMAND_SAVE:
      return sizeof(LOCK_BOX_SAVE_PARAMETERS);
    case LOCK_BOX_COMMAND_UPDATE:
      return sizeof(LOCK_BOX_UPDATE_PARAMETERS);
    case LOCK_BOX_COMMAND_RESTORE:
      return sizeof(LOCK_BOX_RESTORE_PARAMETERS);
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES:
      return sizeof(LOCK_BOX_ATTRIBUTES_PARAMETERS);
    default:
      return 0;
  }
}
}  // namespace

// The returned function keeps a pointer to Fw, so Fw must outlive it. The allocations are read
// anew on each call, so memory freed since the last request stops qualifying.
MemoryCheck FirmwareRam(const Firmware &Fw) {
  const Firmware *F = &Fw;
  return [F](uint64_t Base, uint64_t Size) {
    const bool Exited = F->BootServicesExited();
    for (const auto &A : F->LiveAllocations()) {
      const bool Retired = A.Type == EfiBootServicesCode || A.Type == EfiBootServicesData || A.Type == EfiLoaderCode ||
                           A.Type == EfiLoaderData;
      if (Exited && Retired) continue;
      // The range must fit in a single allocation; one that runs across two neighbouring
      // allocations is refused.
      if (Within(Base, Size, {A.Address, A.Bytes})) return true;
    }
    return false;
  };
}

LockBoxHandler::LockBoxHandler(MemoryCheck Ram) : mRam(std::move(Ram)) {}

bool LockBoxHandler::OverlapsSmram(uint64_t Base, uint64_t Size) const {
  for (const auto &R : mSmram) {
    if (Overlaps(Base, Size, R)) return true;
  }
  return false;
}

// The whole range must lie in one SMRAM range. A block that straddles an edge therefore counts as
// coming from outside SMM, and so does an empty one.
bool LockBoxHandler::InsideSmram(uint64_t Base, uint64_t Size) const {
  for (const auto &R : mSmram) {
    if (Size != 0 && Within(Base, Size, R)) return true;
  }
  return false;
}

// SMRAM is ruled out first, so it stays refused even if mRam would accept it. With no mRam
// function set, nothing is caller memory.
bool LockBoxHandler::IsCallerMemory(uint64_t Base, uint64_t Size) const {
  if (OverlapsSmram(Base, Size)) return false;
  return mRam && mRam(Base, Size);
}

// The pointer leads into mBoxes, and a later Save may move the vector's elements, so don't hold it
// across one.
const LockBox *LockBoxHandler::Find(const EFI_GUID &Guid) const {
  for (const auto &B : mBoxes) {
    if (GuidEquals(B.Guid, Guid)) return &B;
  }
  return nullptr;
}

LockBox *LockBoxHandler::FindBox(const EFI_GUID &Guid) { return const_cast<LockBox *>(Find(Guid)); }

EFI_STATUS LockBoxHandler::Handle(uint8_t *Parameters, uint64_t Size) {
  // Too short to carry even a status: nothing can be answered.
  if (Parameters == nullptr || Size < kParamHeader) return EFI_INVALID_PARAMETER;
  const bool FromSmm = InsideSmram(reinterpret_cast<uintptr_t>(Parameters), Size);
  const uint32_t Command = Read32(Parameters);
  const size_t Needed = BlockSize(Command);
  // OVMF leaves an unknown command unanswered.
  if (Needed == 0) return EFI_UNSUPPORTED;
  EFI_STATUS Status;
  // The lock is checked first (OVMF answers a locked save that is too short
  // with EFI_ACCESS_DENIED); DataLength is not looked at, as OVMF does not.
  if (mLocked && !FromSmm && Command != LOCK_BOX_COMMAND_RESTORE) {
    // Restore gets past this gate when locked, because Restore itself refuses the in-place form
    // from outside SMM.
    Status = EFI_ACCESS_DENIED;
  } else if (Size < Needed) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Size now covers the whole structure of this command, so the methods read fixed offsets
    // without a length check of their own.
    uint8_t *Body = Parameters + kParamHeader;
    switch (Command) {
      case LOCK_BOX_COMMAND_SAVE:
        Status = Save(Body, FromSmm);
        break;
      case LOCK_BOX_COMMAND_UPDATE:
        Status = Update(Body, FromSmm);
        break;
      case LOCK_BOX_COMMAND_RESTORE:
        Status = Restore(Body, FromSmm);
        break;
      default:
        // Only set attributes can arrive here, since unknown commands have already returned.
        Status = SetAttributes(Body, FromSmm);
        break;
    }
  }
  Write64(Parameters + 8, Status);
  // OVMF marks a handled request by overwriting its command with all ones.
  const uint32_t Handled = 0xFFFFFFFF;
  std::memcpy(Parameters, &Handled, 4);
  return Status;
}

EFI_STATUS LockBoxHandler::Save(const uint8_t *Body, bool FromSmm) {
  const EFI_GUID Guid = ReadGuid(Body + kGuid);
  const uint64_t Buffer = Read64(Body + kField1), Length = Read64(Body + kField2);
  if (Buffer == 0 || Length == 0) return EFI_INVALID_PARAMETER;
  if (!IsCallerMemory(Buffer, Length)) return EFI_ACCESS_DENIED;
  if (Find(Guid) != nullptr) return EFI_ALREADY_STARTED;
  // A box starts with no attributes, so it can't be restored in place until SetAttributes marks
  // it.
  mBoxes.push_back({Guid, Buffer, std::vector<uint8_t>(At(Buffer), At(Buffer) + Length), 0});
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::Update(const uint8_t *Body, bool FromSmm) {
  const EFI_GUID Guid = ReadGuid(Body + kGuid);
  const uint64_t Offset = Read64(Body + kField1), Buffer = Read64(Body + kField2), Length = Read64(Body + kField3);
  if (Buffer == 0 || Length == 0) return EFI_INVALID_PARAMETER;
  LockBox *Box = FindBox(Guid);
  if (Box == nullptr) return EFI_NOT_FOUND;
  const uint64_t BoxSize = Box->Bytes.size();
  // Comparing Length first keeps the subtraction from going below zero. In a 16-byte box, Length 8
  // fits at Offset 8 but not at 9; an update never grows a box.
  if (Length > BoxSize || Offset > BoxSize - Length) return EFI_BUFFER_TOO_SMALL;
  if (!IsCallerMemory(Buffer, Length)) return EFI_ACCESS_DENIED;
  std::memmove(Box->Bytes.data() + Offset, At(Buffer), Length);
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::SetAttributes(const uint8_t *Body, bool FromSmm) {
  const uint64_t Attributes = Read64(Body + kField1);
  if ((Attributes & ~LOCK_BOX_ATTRIBUTE_IN_PLACE) != 0) return EFI_INVALID_PARAMETER;
  LockBox *Box = FindBox(ReadGuid(Body + kGuid));
  if (Box == nullptr) return EFI_NOT_FOUND;
  // The value replaces the old one, so sending 0 takes the in-place mark away again.
  Box->Attributes = Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::Restore(uint8_t *Body, bool FromSmm) {
  const uint64_t Buffer = Read64(Body + kField1), Length = Read64(Body + kField2);
  const EFI_GUID Guid = ReadGuid(Body + kGuid);
  if (Buffer == 0) {
    // In place, at the box's own address: once SMM is locked, only the
    // resume path may do that, never a request from outside SMM (OVMF
    // refuses it whatever the length).
    if (mLocked && !FromSmm) return EFI_ACCESS_DENIED;
    if (Length != 0) return EFI_INVALID_PARAMETER;
    LockBox *Box = FindBox(Guid);
    if (Box == nullptr) return EFI_NOT_FOUND;
    if ((Box->Attributes & LOCK_BOX_ATTRIBUTE_IN_PLACE) == 0) return EFI_INVALID_PARAMETER;
    // The address was good when the box was saved, but the memory may have been freed since, so it
    // is tested again.
    if (!IsCallerMemory(Box->Address, Box->Bytes.size())) return EFI_ACCESS_DENIED;
    std::memmove(At(Box->Address), Box->Bytes.data(), Box->Bytes.size());
    return EFI_SUCCESS;
  }
  // A buffer of no length is looked up like any other, as OVMF does.
  LockBox *Box = FindBox(Guid);
  if (Box == nullptr) return EFI_NOT_FOUND;
  const uint64_t BoxSize = Box->Bytes.size();
  if (Length < BoxSize) {
    // The caller learns the size it needs: a non-zero Buffer with Length 0 ends here, as a saved
    // box holds at least one byte.
    Write64(Body + kField2, BoxSize);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Only BoxSize bytes are tested, since no more are written however large Length is.
  if (!IsCallerMemory(Buffer, BoxSize)) return EFI_ACCESS_DENIED;
  std::memmove(At(Buffer), Box->Bytes.data(), BoxSize);
  Write64(Body + kField2, BoxSize);
  return EFI_SUCCESS;
}

// The lock plays no part here. The returned pointers lead into mBoxes and hold until the next
// Save; *Unwritten is added to, not cleared first.
std::vector<const LockBox *> LockBoxHandler::RestoreAllInPlace(std::vector<const LockBox *> *Unwritten) {
  std::vector<const LockBox *> Written;
  for (const auto &Box : mBoxes) {
    if ((Box.Attributes & LOCK_BOX_ATTRIBUTE_IN_PLACE) == 0) continue;
    if (IsCallerMemory(Box.Address, Box.Bytes.size())) {
      std::memmove(At(Box.Address), Box.Bytes.data(), Box.Bytes.size());
      Written.push_back(&Box);
    } else if (Unwritten != nullptr) {
      Unwritten->push_back(&Box);
    }
  }
  return Written;
}

}  // namespace sim
