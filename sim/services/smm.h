// SMM on the simulated board: EFI_SMM_BASE2_PROTOCOL in the boot-service
// database, an SMM system table in SMRAM with a protocol database of its own,
// pool from a separate SMRAM region, and SMI handlers.
//
// The processor is in SMM while an image loaded as ImageKind::SmmDriver runs
// its entry or unload, while an SMI handler runs, while an SMM protocol
// notification runs and while a Smm::Scope lives; InSmm reports TRUE exactly
// then. SMM services called outside SMM still run but record a CallerError
// fault. They are logged as "SMM.<member>" and keep working after
// ExitBootServices. SMM code may call boot services until Lock() (at its
// entry, in SMM ready-to-lock's notifications); after it such a call is a
// CallerError. Unprovided SMST members (SmmIo, SmmAllocatePages,
// SmmFreePages, SmmStartupThisAp) return EFI_UNSUPPORTED and appear in the
// call log as unimplemented under their names.
//
// Board components (the SMM communication protocol, the lock-box handler)
// build on the public part:
//
//   sim::Smm &smm = *board.SmmCore();
//   EFI_HANDLE dispatch = nullptr;
//   smm.RegisterHandler(&kLockBoxGuid, [](EFI_HANDLE, const VOID *, VOID *buffer, UINTN *size) {
//     ...  // runs in SMM; refuse buffers with smm.OverlapsSmram(...)
//     return EFI_SUCCESS;
//   }, &dispatch);
//   EFI_STATUS s = smm.Trigger(&kLockBoxGuid, nullptr, buffer, &size);  // an SMI
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/uefi_core/firmware.h"
#include "uefi/protocol/smm.h"

namespace sim {

struct SmmOptions {
  uint64_t SmramBytes = 8ull << 20;
};

class Smm {
 public:
  // Maps SMRAM, builds the SMST and installs EFI_SMM_BASE2_PROTOCOL on a new
  // handle of Fw's boot-service database. One Smm per firmware.
  explicit Smm(Firmware &Fw, const SmmOptions &Options = {});
  ~Smm();
  Smm(const Smm &) = delete;
  Smm &operator=(const Smm &) = delete;

  static Smm *Current();  // the live instance, or nullptr

  EFI_SMM_SYSTEM_TABLE2 *Smst();
  EFI_SMM_BASE2_PROTOCOL *Base2();
  EFI_HANDLE Base2Handle() const;
  bool InSmm() const;
  // SMM ready-to-lock is done: from now on a boot service (or any service of
  // the boot-service environment) called from SMM code is a CallerError.
  void Lock();
  bool Locked() const;

  // The processor is in SMM while one lives (nests).
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
  };

  // ---- SMI handlers ----------------------------------------------------------
  using Handler = std::function<EFI_STATUS(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                           UINTN *CommBufferSize)>;
  // As SmiHandlerRegister, for a host handler: HandlerType nullptr makes a
  // root handler. EFI_INVALID_PARAMETER without a handler or DispatchHandle.
  EFI_STATUS RegisterHandler(const EFI_GUID *HandlerType, Handler Fn, EFI_HANDLE *DispatchHandle);
  // EFI_INVALID_PARAMETER when DispatchHandle is no live registration.
  EFI_STATUS UnregisterHandler(EFI_HANDLE DispatchHandle);
  // An SMI for HandlerType: enters SMM and dispatches as SmiManage does.
  //   EFI_SUCCESS            a handler returned EFI_SUCCESS (the dispatch ends
  //                          there) or EFI_WARN_INTERRUPT_SOURCE_QUIESCED
  //   EFI_INTERRUPT_PENDING  a handler returned it (the dispatch ends there)
  //   EFI_NOT_FOUND          no handler of the type, or none handled it
  EFI_STATUS Trigger(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);
  size_t HandlerCount(const EFI_GUID *HandlerType) const;

  // ---- SMRAM -------------------------------------------------------------------
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRanges() const;
  // True when [Address, Address + Bytes) touches SMRAM (a Bytes of 0 counts
  // as one byte); never wraps.
  bool OverlapsSmram(uint64_t Address, uint64_t Bytes) const;
  size_t SmramPoolBlocks() const;  // live SmmAllocatePool blocks

  // ---- SMM protocol database -------------------------------------------------------
  // Installs from a board component (in SMM, notifications run).
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface);
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  VOID *InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;

  struct State;

 private:
  std::unique_ptr<State> mState;
};

}  // namespace sim
