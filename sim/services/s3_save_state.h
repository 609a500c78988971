// A platform that keeps the S3 boot script itself: EFI_S3_SAVE_STATE_PROTOCOL
// over a table of its own (this simulation's code, not the driver's). At its
// end of DXE it saves the table as OVMF was measured to do: under the same
// table and base box GUIDs the driver's own code would use, the table box in
// place, so that a driver saving its own table afterwards is answered
// EFI_ALREADY_STARTED and S3Platform::Resume replays the platform's table.
//
// Write takes EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE with the widths of 8 to 64
// bit units (FIFO and fill widths are refused with EFI_INVALID_PARAMETER);
// other opcodes and the Insert, Label and Compare members answer
// EFI_UNSUPPORTED and are logged by name. Writes after the save still land in the table in memory, but the
// resume puts the saved bytes back, so they are not replayed, as on a real
// platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/uefi_core/firmware.h"
#include "sim/services/lock_box.h"
#include "uefi/protocol/s3_save_state.h"

namespace sim {

class PlatformBootScript {
 public:
  struct Entry {
    uint32_t Width;
    uint64_t Address;
    uint64_t Count;
    std::vector<uint8_t> Data;
  };

  // Pages: the table's fixed size; a write that does not fit is refused with
  // EFI_OUT_OF_RESOURCES.
  explicit PlatformBootScript(Firmware &Fw, uint32_t Pages = 2);
  ~PlatformBootScript();
  PlatformBootScript(const PlatformBootScript &) = delete;
  PlatformBootScript &operator=(const PlatformBootScript &) = delete;

  // Installs the protocol on a new handle (its notifications run).
  EFI_STATUS Install();
  EFI_S3_SAVE_STATE_PROTOCOL *Protocol() { return &mInterface.Protocol; }
  // The platform's end of DXE: closes the table and saves it through the
  // handler (table box in place, base box), as its own SMM code would.
  void SaveToLockBox(LockBoxHandler &Handler);
  // Every write taken, in order.
  const std::vector<Entry> &Entries() const { return mEntries; }
  uint64_t TableBase() const { return mTableBase; }
  // Members or opcodes that were called and refused, by name.
  const std::vector<std::string> &Unsupported() const { return mUnsupported; }

 private:
  struct Interface {
    EFI_S3_SAVE_STATE_PROTOCOL Protocol;
    PlatformBootScript *Self;
  };
  static PlatformBootScript &From(const EFI_S3_SAVE_STATE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Write(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...);
  static EFI_STATUS EFIAPI Insert(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN BeforeOrAfter,
                                  EFI_S3_BOOT_SCRIPT_POSITION *Position, UINTN OpCode, ...);
  static EFI_STATUS EFIAPI Label(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN BeforeOrAfter,
                                 BOOLEAN CreateIfNotFound, EFI_S3_BOOT_SCRIPT_POSITION *Position,
                                 const CHAR8 *LabelText);
  static EFI_STATUS EFIAPI Compare(const EFI_S3_SAVE_STATE_PROTOCOL *This, EFI_S3_BOOT_SCRIPT_POSITION Position1,
                                   EFI_S3_BOOT_SCRIPT_POSITION Position2, UINTN *RelativePosition);
  EFI_STATUS AppendMemWrite(uint32_t Width, uint64_t Address, uint64_t Count, const void *Buffer);
  uint8_t *Table() const { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(mTableBase)); }

  Firmware &mFw;
  Interface mInterface;
  EFI_HANDLE mHandle = nullptr;
  uint32_t mPages;
  uint64_t mTableBase = 0;
  uint32_t mLength = 0;  // header and entries, not the terminate entry
  std::vector<Entry> mEntries;
  std::vector<std::string> mUnsupported;
};

}  // namespace sim
