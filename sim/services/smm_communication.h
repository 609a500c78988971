// EFI_SMM_COMMUNICATION_PROTOCOL of the simulated platform, with the lock box
// handler behind it, and the platform's two ready-to-lock announcements.
//
// What it does, as OVMF's SMM build was measured to do (shared/DESIGN.md):
//   - before SMM is locked any buffer is taken;
//   - after the lock only a buffer inside the platform's communication
//     regions (ACPI NVS or runtime-services data) reaches a handler; any
//     other is refused with EFI_ACCESS_DENIED and its bytes stay as sent;
//   - a buffer that overlaps SMRAM is always refused;
//   - called from inside SMM it is a CallerError and refused with
//     EFI_UNSUPPORTED: no SMI can be raised from SMM (SMM code reaches a
//     handler through the SMST's SmiManage).
// The handler tells SMM code's requests from others' by where the block lies
// (sim::LockBoxHandler::Handle), never by asking who runs.
// Malformed requests: no buffer or a size below the header is
// EFI_INVALID_PARAMETER; a MessageLength larger than the buffer is
// EFI_BAD_BUFFER_SIZE; a header GUID with no handler is EFI_NOT_FOUND.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/uefi_core/firmware.h"
#include "sim/services/lock_box.h"
#include "sim/services/smm.h"
#include "uefi/protocol/smm.h"

namespace sim {

struct CommunicationRecord {
  uint64_t Address;
  std::vector<uint8_t> Sent;      // the bytes given (header and parameters)
  std::vector<uint8_t> Answered;  // the same bytes after the call
  EFI_STATUS Status;              // what Communicate returned
  bool Delivered;                 // a handler saw it
};

class SmmCommunication {
 public:
  // With an SMM core the handler is an SMI handler for the lock box message
  // GUID, each message is an SMI, SMRAM is the core's and "in SMM" is what
  // the core says; without one the handler is called directly.
  SmmCommunication(Firmware &Fw, LockBoxHandler &Handler, Smm *Core = nullptr);
  ~SmmCommunication();
  SmmCommunication(const SmmCommunication &) = delete;
  SmmCommunication &operator=(const SmmCommunication &) = delete;

  EFI_STATUS Install();
  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &mInterface.Protocol; }
  void Lock() { mLocked = true; }
  bool Locked() const { return mLocked; }
  const std::vector<CommunicationRecord> &Records() const { return mRecords; }
  void ClearRecords() { mRecords.clear(); }

 private:
  struct Interface {
    EFI_SMM_COMMUNICATION_PROTOCOL Protocol;
    SmmCommunication *Self;
  };
  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize);
  EFI_STATUS Run(uint8_t *Buffer, UINTN *CommSize, CommunicationRecord &Record);
  bool InCommunicationRegion(uint64_t Base, uint64_t Size) const;
  bool FitsMemory(uint64_t Base, uint64_t Size) const;

  Firmware &mFw;
  LockBoxHandler &mHandler;
  Smm *mCore;
  EFI_HANDLE mDispatch = nullptr;
  Interface mInterface;
  EFI_HANDLE mHandle = nullptr;
  bool mLocked = false;
  std::vector<CommunicationRecord> mRecords;
};

// The platform's lock sequence, in the order a platform installs it:
// EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL in DXE (its notifications run), then
// SMM ready-to-lock inside SMM (SmmNotify runs the SMM notifications), then
// the lock box and the communication buffer check lock.
class SmmLockSequence {
 public:
  // With an SMM core, SMM ready-to-lock is installed in its protocol
  // database, so SMM images' notifications run.
  SmmLockSequence(Firmware &Fw, LockBoxHandler &Handler, SmmCommunication &Communication, Smm *Core = nullptr);
  // Installs the DXE announcement on a new handle; a second call is a second
  // signal to every registered notification.
  EFI_STATUS SignalDxeSmmReadyToLock();
  void SignalSmmReadyToLock(const std::function<void()> &SmmNotify = {});
  // Both, in order.
  EFI_STATUS ReadyToLock(const std::function<void()> &SmmNotify = {});

 private:
  Firmware &mFw;
  LockBoxHandler &mHandler;
  SmmCommunication &mCommunication;
  Smm *mCore;
  std::vector<EFI_HANDLE> mHandles;
  uint8_t mMarker = 0;
};

}  // namespace sim
