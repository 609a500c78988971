// A memory-mapped flash part answering in the flash window, with its
// identification command state machine. Two command sets:
//   Unlock (JEDEC software ID): 0xAA at 0x5555, 0x55 at 0x2AAA, 0x90 at
//     0x5555 enters ID mode; 0xF0 anywhere returns to read mode.
//   ReadId (firmware-hub style): 0x90 anywhere enters ID mode; 0xFF returns
//     to read mode.
// The unlock addresses are decoded on the low 15 address lines of the part,
// as such parts decode them. In ID mode the part reads its manufacturer at
// even offsets and its device code at odd ones; in read mode it reads the
// window's bytes. A part that does not answer ignores every command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/sim_bus.h"

namespace sim {

struct MappedPartInfo {
  const char *name;
  enum CommandSet : uint8_t { Unlock, ReadId } commands;
  uint8_t manufacturer;
  uint8_t device;
  uint32_t size;
};

// Real parts with their identification codes.
const std::vector<MappedPartInfo> &MappedPartTable();
const MappedPartInfo *FindMappedPart(const std::string &name);

class MappedFlashPart : public MmioDevice {
 public:
  static constexpr uint32_t kUnlockAddress1 = 0x5555;
  static constexpr uint32_t kUnlockAddress2 = 0x2AAA;

  // The part occupies the top info.size bytes of the window, whose bytes it
  // reads in read mode; the window itself is mapped by whoever owns it.
  MappedFlashPart(const MappedPartInfo &info, std::shared_ptr<MemoryRegion> window);

  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t offset, uint32_t width, uint64_t value) override;

  bool InIdMode() const { return state_ == State::Id; }
  // Offset of the part's first byte in the window.
  uint64_t PartOffset() const { return part_offset_; }
  void SetAnswering(bool answering) { answering_ = answering; }

 private:
  enum class State { Read, Unlocked1, Unlocked2, Id };
  MappedPartInfo info_;
  std::shared_ptr<MemoryRegion> window_;
  uint64_t part_offset_;
  State state_ = State::Read;
  bool answering_ = true;
};

}  // namespace sim
