#include "bootscript/lock_box.h"

#include "bootscript/boot_script_internal.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "uefi/protocol/smm.h"

// After the lock the platform accepts messages only from its communication
// regions, never from a stack or boot-services pool, so every request is
// built here. The operations run from notifications at one TPL and do not
// nest, so one buffer serves them all.
UINT8 *mLockBoxMessageBuffer;
// Set in SMM code, which talks to the handler directly (LockBoxUseSmm).
EFI_SMM_SYSTEM_TABLE2 *mLockBoxSmst;

namespace {
constexpr EFI_GUID MESSAGE_GUID = LOCK_BOX_MESSAGE_GUID;
constexpr EFI_GUID COMMUNICATION_GUID = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;

// Looked up again for each request, so an operation tried before the protocol is installed does
// not spoil a later one.
EFI_SMM_COMMUNICATION_PROTOCOL *LocateCommunication() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(const_cast<EFI_GUID *>(&COMMUNICATION_GUID), nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);
}

// Fills the two headers and the box GUID that every request starts with.
VOID BuildHead(UINT8 *Message, UINTN Total, UINT32 Command, const EFI_GUID *Guid) {
  // Clears all 80 bytes and not just Total, so nothing of an earlier, longer request stays behind.
  MemZero(Message, LOCK_BOX_MESSAGE_BUFFER_SIZE);
  auto *Head = reinterpret_cast<LOCK_BOX_COMMUNICATE_HEADER *>(Message);
  GuidCopy(&Head->HeaderGuid, &MESSAGE_GUID);
  // Total counts the 24-byte communicate header, which the length fields leave out: a save of 72
  // bytes gives 48, an update of 80 gives 56.
  const UINT64 Parameters = Total - sizeof(LOCK_BOX_COMMUNICATE_HEADER);
  Head->MessageLength = Parameters;
  auto *Param = reinterpret_cast<LOCK_BOX_PARAMETER_HEADER *>(Message + sizeof(LOCK_BOX_COMMUNICATE_HEADER));
  Param->Command = Command;
  Param->DataLength = static_cast<UINT32>(Parameters);
  // The cleared field would read as EFI_SUCCESS, so without this value an unhandled request would
  // look like a success.
  Param->ReturnStatus = LOCK_BOX_STATUS_NOT_ANSWERED;
  // The GUID lies at offset 24 + 16 = 40 in all four message types, which lets one function fill
  // it for each of them.
  GuidCopy(
      reinterpret_cast<EFI_GUID *>(Message + sizeof(LOCK_BOX_COMMUNICATE_HEADER) + sizeof(LOCK_BOX_PARAMETER_HEADER)),
      Guid);
}

// The status of Communicate (or SmiManage) itself is not looked at: a refused
// message keeps the all-ones ReturnStatus, which is an error to the caller.
EFI_STATUS Send(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, UINTN Total) {
  if (mLockBoxSmst != nullptr) {
    // What an SMI would hand the handler: the block after the header, from
    // SMRAM, which tells the handler that SMM code sent it.
    UINTN Size = Total - sizeof(LOCK_BOX_COMMUNICATE_HEADER);
    mLockBoxSmst->SmiManage(&MESSAGE_GUID, nullptr, mLockBoxMessageBuffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER), &Size);
  } else {
    UINTN Size = Total;
    Communication->Communicate(Communication, mLockBoxMessageBuffer, &Size);
  }
  return reinterpret_cast<LOCK_BOX_PARAMETER_HEADER *>(mLockBoxMessageBuffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER))
      ->ReturnStatus;
}

// EFI_OUT_OF_RESOURCES without the buffer, EFI_NOT_STARTED without the
// protocol; EFI_SUCCESS and the protocol otherwise.
EFI_STATUS Prepare(EFI_SMM_COMMUNICATION_PROTOCOL **Communication) {
  if (mLockBoxMessageBuffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (mLockBoxSmst != nullptr) {
    *Communication = nullptr;
    return EFI_SUCCESS;
  }
  *Communication = LocateCommunication();
  return *Communication == nullptr ? EFI_NOT_STARTED : EFI_SUCCESS;
}
}  // namespace

EFI_STATUS LockBoxBufferInit() {
  if (mLockBoxMessageBuffer == nullptr && mLockBoxSmst != nullptr) {
    VOID *Pool = nullptr;
    if (!EFI_ERROR(mLockBoxSmst->SmmAllocatePool(EfiRuntimeServicesData, LOCK_BOX_MESSAGE_BUFFER_SIZE, &Pool))) {
      mLockBoxMessageBuffer = static_cast<UINT8 *>(Pool);
    }
  } else if (mLockBoxMessageBuffer == nullptr) {
    mLockBoxMessageBuffer = static_cast<UINT8 *>(PoolAlloc(EfiACPIMemoryNVS, LOCK_BOX_MESSAGE_BUFFER_SIZE));
  }
  return mLockBoxMessageBuffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

VOID LockBoxBufferFini() {
  if (mLockBoxMessageBuffer != nullptr && mLockBoxSmst != nullptr) {
    mLockBoxSmst->SmmFreePool(mLockBoxMessageBuffer);
  } else if (mLockBoxMessageBuffer != nullptr) {
    PoolRelease(mLockBoxMessageBuffer);
  }
  mLockBoxMessageBuffer = nullptr;
}

VOID LockBoxUseSmm(EFI_SMM_SYSTEM_TABLE2 *Smst) { mLockBoxSmst = Smst; }

EFI_STATUS LockBoxSave(const EFI_GUID *Guid, const VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = Prepare(&Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BuildHead(mLockBoxMessageBuffer, sizeof(LOCK_BOX_SAVE_MESSAGE), LOCK_BOX_COMMAND_SAVE, Guid);
  auto *Message = reinterpret_cast<LOCK_BOX_SAVE_MESSAGE *>(mLockBoxMessageBuffer);
  // Only the address and length of the data travel, not the bytes, so a table of many pages still
  // needs just a 72-byte message.
  Message->Parameters.Buffer = reinterpret_cast<UINTN>(Buffer);
  Message->Parameters.Length = Length;
  return Send(Communication, sizeof(LOCK_BOX_SAVE_MESSAGE));
}

EFI_STATUS LockBoxSetAttributes(const EFI_GUID *Guid, UINT64 Attributes) {
  // Bits other than the in-place bit are refused: 0 and 1 pass, 2 and 3 do not.
  if (Guid == nullptr || (Attributes & ~LOCK_BOX_ATTRIBUTE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = Prepare(&Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BuildHead(mLockBoxMessageBuffer, sizeof(LOCK_BOX_ATTRIBUTES_MESSAGE), LOCK_BOX_COMMAND_SET_ATTRIBUTES, Guid);
  reinterpret_cast<LOCK_BOX_ATTRIBUTES_MESSAGE *>(mLockBoxMessageBuffer)->Parameters.Attributes = Attributes;
  return Send(Communication, sizeof(LOCK_BOX_ATTRIBUTES_MESSAGE));
}

EFI_STATUS LockBoxUpdate(const EFI_GUID *Guid, UINTN Offset, const VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = Prepare(&Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BuildHead(mLockBoxMessageBuffer, sizeof(LOCK_BOX_UPDATE_MESSAGE), LOCK_BOX_COMMAND_UPDATE, Guid);
  auto *Message = reinterpret_cast<LOCK_BOX_UPDATE_MESSAGE *>(mLockBoxMessageBuffer);
  // Offset counts from the start of the box: BootScriptAppendEntry refreshes the header's
  // TableLength alone with Offset 5 and Length 4.
  Message->Parameters.Offset = Offset;
  Message->Parameters.Buffer = reinterpret_cast<UINTN>(Buffer);
  Message->Parameters.Length = Length;
  return Send(Communication, sizeof(LOCK_BOX_UPDATE_MESSAGE));
}

EFI_STATUS LockBoxRestore(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length) {
  if (Guid == nullptr || (Buffer == nullptr) != (Length == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = Prepare(&Communication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BuildHead(mLockBoxMessageBuffer, sizeof(LOCK_BOX_RESTORE_MESSAGE), LOCK_BOX_COMMAND_RESTORE, Guid);
  auto *Message = reinterpret_cast<LOCK_BOX_RESTORE_MESSAGE *>(mLockBoxMessageBuffer);
  Message->Parameters.Buffer = reinterpret_cast<UINTN>(Buffer);
  Message->Parameters.Length = Length != nullptr ? *Length : 0;
  Status = Send(Communication, sizeof(LOCK_BOX_RESTORE_MESSAGE));
  // Written back whatever the status is; a request that was never handled returns the caller's own
  // length. A matching length therefore proves nothing alone, and PutBackFromLockedBox tests the
  // status as well.
  if (Length != nullptr) {
    *Length = static_cast<UINTN>(Message->Parameters.Length);
  }
  return Status;
}
