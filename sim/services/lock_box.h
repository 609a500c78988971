// The SMM lock box handler of the simulated platform: boxes of bytes saved
// under a GUID, kept outside ordinary memory, answered through the lock box
// messages of the SMM communication protocol. Behaviour follows what OVMF's
// SMM build answers (shared/DESIGN.md); where it was not measured, a careful
// handler's answer: every address and length is checked before any byte
// moves, and nothing a message says can make it read or write outside the
// machine's ordinary memory or into SMRAM.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

struct LockBox {
  EFI_GUID Guid;
  uint64_t Address;  // where it was saved from, and where in place restores go
  std::vector<uint8_t> Bytes;
  uint64_t Attributes;
};

struct AddressRange {
  uint64_t Base;
  uint64_t Size;
};

class Firmware;
// TRUE when [Base, Base + Size) is ordinary memory a request may name.
using MemoryCheck = std::function<bool(uint64_t Base, uint64_t Size)>;
// Memory the firmware handed out and that is still live (pool or pages, in
// either arena): what real RAM a caller owns, and nothing the simulation
// keeps for itself. After ExitBootServices boot-services and loader memory
// belong to the operating system, for SMM code as for anyone.
MemoryCheck FirmwareRam(const Firmware &Fw);

class LockBoxHandler {
 public:
  // Ram: the machine's ordinary memory, the only place the handler reads or
  // writes on a caller's behalf.
  explicit LockBoxHandler(MemoryCheck Ram);

  // Answers one parameter block (the bytes after the communication header).
  // It cannot know who sent it, only where the block lies: a block inside
  // SMRAM was written by SMM code, which the lock does not restrict; any
  // other came through a communication buffer that anyone could have
  // written. Writes ReturnStatus (and a restore's Length) into the block when
  // it is large enough to hold them; returns the status written.
  EFI_STATUS Handle(uint8_t *Parameters, uint64_t Size);

  void SetSmram(std::vector<AddressRange> Ranges) { mSmram = std::move(Ranges); }
  const std::vector<AddressRange> &Smram() const { return mSmram; }
  // SMM ready-to-lock: save, update and set attributes are refused from
  // outside SMM from now on.
  void Lock() { mLocked = true; }
  bool Locked() const { return mLocked; }

  const std::vector<LockBox> &Boxes() const { return mBoxes; }
  const LockBox *Find(const EFI_GUID &Guid) const;
  // S3 resume: every box marked in place written back to its address; the
  // boxes written, in saving order. A box whose memory is no longer
  // allocated is not written and goes into *Unwritten.
  std::vector<const LockBox *> RestoreAllInPlace(std::vector<const LockBox *> *Unwritten = nullptr);

  // TRUE when [Base, Base + Size) lies in ordinary memory and not in SMRAM.
  bool IsCallerMemory(uint64_t Base, uint64_t Size) const;
  bool OverlapsSmram(uint64_t Base, uint64_t Size) const;
  bool InsideSmram(uint64_t Base, uint64_t Size) const;

 private:
  LockBox *FindBox(const EFI_GUID &Guid);
  EFI_STATUS Save(const uint8_t *Body, bool FromSmm);
  EFI_STATUS Update(const uint8_t *Body, bool FromSmm);
  EFI_STATUS Restore(uint8_t *Body, bool FromSmm);
  EFI_STATUS SetAttributes(const uint8_t *Body, bool FromSmm);

  MemoryCheck mRam;
  std::vector<AddressRange> mSmram;
  std::vector<LockBox> mBoxes;
  bool mLocked = false;
};

}  // namespace sim
