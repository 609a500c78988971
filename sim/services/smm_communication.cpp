/*
 * Takes a caller's message buffer, checks it and hands the data behind its header to the lock box
 * handler, keeping a record of each attempt. Communicate is the protocol's entry point: it logs
 * the call, finds the object and leaves the checks and delivery to Run. With an SMM core the data
 * travels as an SMI through the core's dispatcher; without one the handler is called directly.
 * SmmLockSequence announces both ready-to-lock events and then locks the handler, the
 * communication check and the core. From that moment Run takes buffers from the communication
 * regions alone.
 */
#include "sim/services/smm_communication.h"

#include <cstring>
#include <sstream>

#include "bootscript/lock_box.h"

namespace sim {
namespace {
constexpr EFI_GUID kCommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
constexpr EFI_GUID kLockBoxMessageGuid = LOCK_BOX_MESSAGE_GUID;
constexpr EFI_GUID kDxeSmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID kSmmReadyToLockGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
// Run reads the GUID at byte 0 and an 8-byte message length at byte 16 of this header; the data
// starts right after it.
constexpr uint64_t kHeader = sizeof(LOCK_BOX_COMMUNICATE_HEADER);
// The platform's communication buffer holds at most this much.
constexpr uint64_t kMaxBuffer = 64 * 1024;
}  // namespace

SmmCommunication::SmmCommunication(Firmware &Fw, LockBoxHandler &Handler, Smm *Core)
    : mFw(Fw), mHandler(Handler), mCore(Core) {
  mInterface.Protocol.Communicate = Communicate;
  // Communicate gets just the protocol pointer and casts it back to Interface, so Protocol has to
  // stay the first member.
  mInterface.Self = this;
  mFw.RegisterGuidName(kCommunicationGuid, "SmmCommunication");
  if (mCore != nullptr) {
    // Run asks the handler about SMRAM overlap, so the handler has to know the core's ranges
    // before the first message.
    std::vector<AddressRange> Smram;
    for (const auto &D : mCore->SmramRanges()) Smram.push_back({D.PhysicalStart, D.PhysicalSize});
    mHandler.SetSmram(std::move(Smram));
    // The lambda keeps this, so the registration must end before the object does; the destructor
    // sees to that through mDispatch.
    mCore->RegisterHandler(
        &kLockBoxMessageGuid,
        [this](EFI_HANDLE, const VOID *, VOID *Buffer, UINTN *Size) -> EFI_STATUS {
          if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
          mHandler.Handle(static_cast<uint8_t *>(Buffer), *Size);
          // The SMI counts as handled whatever Handle made of the data, which ends the dispatch
          // and lets Run mark the record delivered.
          return EFI_SUCCESS;
        },
        &mDispatch);
  }
}

SmmCommunication::~SmmCommunication() {
  // The core may have been destroyed first; comparing with the live instance avoids calling
  // through a dangling pointer.
  if (mCore != nullptr && mDispatch != nullptr && Smm::Current() == mCore) {
    mCore->UnregisterHandler(mDispatch);
  }
  if (mHandle != nullptr && Firmware::Current() == &mFw && !mFw.BootServicesExited()) {
    mFw.BootServices()->UninstallProtocolInterface(mHandle, const_cast<EFI_GUID *>(&kCommunicationGuid),
                                                   &mInterface.Protocol);
  }
}

EFI_STATUS SmmCommunication::Install() {
  // mHandle starts null, so the firmware creates a handle; it is kept for the uninstall in the
  // destructor.
  return mFw.BootServices()->InstallProtocolInterface(&mHandle, const_cast<EFI_GUID *>(&kCommunicationGuid),
                                                      EFI_NATIVE_INTERFACE, &mInterface.Protocol);
}

// A buffer in the firmware's memory must lie in one live allocation; one
// outside it is the caller's own (a host test's) and is taken as given.
bool SmmCommunication::FitsMemory(uint64_t Base, uint64_t Size) const {
  auto InArena = [](uint64_t Address, uint64_t Start, uint64_t Bytes) {
    // Subtracting after the first test avoids forming Start + Bytes, which could wrap at the top
    // of the address space.
    return Address >= Start && Address - Start < Bytes;
  };
  if (!InArena(Base, mFw.ArenaBase(), mFw.ArenaBytes()) && !InArena(Base, mFw.HighArenaBase(), mFw.HighArenaBytes())) {
    return true;
  }
  return FirmwareRam(mFw)(Base, Size);
}

bool SmmCommunication::InCommunicationRegion(uint64_t Base, uint64_t Size) const {
  for (const auto &A : mFw.LiveAllocations()) {
    if (A.Type != EfiACPIMemoryNVS && A.Type != EfiRuntimeServicesData) continue;
    // The whole buffer must lie in one allocation. For one at 0x1000 of 0x100 bytes, Base 0x10F0
    // with Size 0x10 passes (0xF0 <= 0xF0), while Size 0x11 fails (0xF0 > 0xEF).
    if (Base >= A.Address && Size <= A.Bytes && Base - A.Address <= A.Bytes - Size) return true;
  }
  return false;
}

EFI_STATUS EFIAPI SmmCommunication::Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                UINTN *CommSize) {
  std::ostringstream Args;
  Args << "buffer=0x" << std::hex << reinterpret_cast<uintptr_t>(CommBuffer);
  ServiceCall Call("SMM.Communicate", TPL_HIGH_LEVEL, Args.str(), false);
  if (Call.Refused()) return Call.Status();
  if (This == nullptr) return Call.End(EFI_INVALID_PARAMETER);
  SmmCommunication *Self = reinterpret_cast<const Interface *>(This)->Self;
  if (Self->mFw.InSmm()) {
    Self->mFw.RecordFault(FaultKind::CallerError, "SMM communication's Communicate called from SMM code");
    return Call.End(EFI_UNSUPPORTED);
  }
  // The refusals above leave no record; from here each call adds one, whatever Run returns.
  CommunicationRecord Record{reinterpret_cast<uintptr_t>(CommBuffer), {}, {}, EFI_SUCCESS, false};
  EFI_STATUS Status = Self->Run(static_cast<uint8_t *>(CommBuffer), CommSize, Record);
  Record.Status = Status;
  Self->mRecords.push_back(std::move(Record));
  return Call.End(Status);
}

EFI_STATUS SmmCommunication::Run(uint8_t *Buffer, UINTN *CommSize, CommunicationRecord &Record) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t Address = reinterpret_cast<uintptr_t>(Buffer);
  // The size the caller gives; without one only the header is known to be there.
  uint64_t Size = CommSize != nullptr ? *CommSize : kHeader;
  if (Size < kHeader) return EFI_INVALID_PARAMETER;
  if (Size > kMaxBuffer) return EFI_BAD_BUFFER_SIZE;
  // The address checks come before the first read of the buffer, so refused memory is not touched.
  if (mHandler.OverlapsSmram(Address, Size)) return EFI_ACCESS_DENIED;
  if (!FitsMemory(Address, Size)) return EFI_BAD_BUFFER_SIZE;
  if (mLocked && !InCommunicationRegion(Address, Size)) {
    Record.Sent.assign(Buffer, Buffer + Size);
    Record.Answered = Record.Sent;
    return EFI_ACCESS_DENIED;
  }
  uint64_t MessageLength;
  std::memcpy(&MessageLength, Buffer + 16, 8);
  if (CommSize == nullptr) {
    // Bounding the length first keeps the sum below from wrapping.
    if (MessageLength > kMaxBuffer - kHeader) return EFI_BAD_BUFFER_SIZE;
    Size = kHeader + MessageLength;
    // Until now just the header's range was checked, so the full size goes through the memory and
    // region checks again.
    if (!FitsMemory(Address, Size)) return EFI_BAD_BUFFER_SIZE;
    if (mLocked && !InCommunicationRegion(Address, Size)) return EFI_ACCESS_DENIED;
  }
  Record.Sent.assign(Buffer, Buffer + Size);
  // Can fail only when the caller gave a size: otherwise Size was derived from MessageLength and
  // the two match.
  if (MessageLength > Size - kHeader) {
    Record.Answered = Record.Sent;
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_GUID Guid;
  std::memcpy(&Guid, Buffer, sizeof(Guid));
  EFI_STATUS Status = EFI_SUCCESS;
  if (mCore != nullptr) {
    // One SMI; the handler sees the data after the header.
    UINTN Length = static_cast<UINTN>(MessageLength);
    Status = mCore->Trigger(&Guid, nullptr, Buffer + kHeader, &Length);
    Record.Delivered = Status == EFI_SUCCESS;
    // Length is a local copy, so a handler's change to it does not reach the caller, who gets
    // header plus the length sent.
    if (Status == EFI_SUCCESS && CommSize != nullptr) *CommSize = static_cast<UINTN>(kHeader + MessageLength);
  } else if (GuidEquals(Guid, kLockBoxMessageGuid)) {
    mHandler.Handle(Buffer + kHeader, MessageLength);
    Record.Delivered = true;
    if (CommSize != nullptr) *CommSize = static_cast<UINTN>(kHeader + MessageLength);
  } else {
    Status = EFI_NOT_FOUND;
  }
  Record.Answered.assign(Buffer, Buffer + Size);
  return Status;
}

SmmLockSequence::SmmLockSequence(Firmware &Fw, LockBoxHandler &Handler, SmmCommunication &Communication, Smm *Core)
    : mFw(Fw), mHandler(Handler), mCommunication(Communication), mCore(Core) {
  mFw.RegisterGuidName(kDxeSmmReadyToLockGuid, "DxeSmmReadyToLock");
}

// Each call installs on a new handle, as one handle cannot carry the same protocol twice.
EFI_STATUS SmmLockSequence::SignalDxeSmmReadyToLock() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = mFw.BootServices()->InstallProtocolInterface(
      &Handle, const_cast<EFI_GUID *>(&kDxeSmmReadyToLockGuid), EFI_NATIVE_INTERFACE, &mMarker);
  if (!EFI_ERROR(Status)) mHandles.push_back(Handle);
  return Status;
}

void SmmLockSequence::SignalSmmReadyToLock(const std::function<void()> &SmmNotify) {
  if (mCore != nullptr) {
    // The SMM core installs it in the SMI that the platform raises for it.
    ServiceCall Call("SMI", TPL_HIGH_LEVEL, "SmmReadyToLock", false);
    EFI_HANDLE Handle = nullptr;
    Call.End(mCore->InstallProtocol(&Handle, kSmmReadyToLockGuid, &mMarker));
  }
  // Notifications run before the three locks below, so their lock box requests still meet the
  // unlocked state.
  if (SmmNotify) SmmNotify();
  mHandler.Lock();
  mCommunication.Lock();
  if (mCore != nullptr) mCore->Lock();
}

EFI_STATUS SmmLockSequence::ReadyToLock(const std::function<void()> &SmmNotify) {
  EFI_STATUS Status = SignalDxeSmmReadyToLock();
  // Runs even when the DXE announcement failed; the returned status tells of that announcement
  // alone.
  SignalSmmReadyToLock(SmmNotify);
  return Status;
}

}  // namespace sim
