/*
 * Answers reads in the flash window with the window's own bytes or, in ID mode, with the part's
 * two identification codes. Write only drives the command state machine and leaves the stored
 * bytes alone; Read then goes by the state it finds. Below part_offset_ reads pass through to the
 * window and writes are dropped.
 */
#include "sim/devices/mapped_flash.h"

namespace sim {

const std::vector<MappedPartInfo> &MappedPartTable() {
  static const std::vector<MappedPartInfo> kParts = {
      {"SST39SF040", MappedPartInfo::Unlock, 0xBF, 0xB7, 512u << 10},
      {"SST49LF008A", MappedPartInfo::Unlock, 0xBF, 0x5A, 1u << 20},
      {"82802AB", MappedPartInfo::ReadId, 0x89, 0xAD, 512u << 10},
      {"82802AC", MappedPartInfo::ReadId, 0x89, 0xAC, 1u << 20},
  };
  return kParts;
}

const MappedPartInfo *FindMappedPart(const std::string &name) {
  for (const MappedPartInfo &p : MappedPartTable()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

MappedFlashPart::MappedFlashPart(const MappedPartInfo &info, std::shared_ptr<MemoryRegion> window)
    : info_(info), window_(std::move(window)) {
  const uint64_t window_size = window_->Bytes().size();
  // A 512 KiB part in a 1 MiB window starts at 0x80000; a part as large as the window or larger
  // starts at 0.
  part_offset_ = info_.size < window_size ? window_size - info_.size : 0;
}

uint64_t MappedFlashPart::Read(uint64_t offset, uint32_t width) {
  if (state_ != State::Id || offset < part_offset_) {
    return window_->Read(offset, width);
  }
  uint64_t v = 0;
  // Each byte lane goes by its own address, so a 2-byte read at an even offset with codes 0xBF and
  // 0xB7 returns 0xB7BF.
  for (uint32_t i = 0; i < width; i++) {
    const uint64_t at = offset + i - part_offset_;
    v |= static_cast<uint64_t>((at & 1) == 0 ? info_.manufacturer : info_.device) << (8 * i);
  }
  return v;
}

void MappedFlashPart::Write(uint64_t offset, uint32_t width, uint64_t value) {
  if (!answering_ || offset < part_offset_) {
    return;
  }
  // Commands are single bytes; a wider store carries its command in the low lane.
  (void)width;
  const uint8_t command = static_cast<uint8_t>(value);
  // Counted from the part's start, so the unlock addresses repeat every 32 KiB: 0xD555 also
  // matches 0x5555.
  const uint32_t lines = static_cast<uint32_t>(offset - part_offset_) & 0x7FFF;
  if (info_.commands == MappedPartInfo::ReadId) {
    if (command == 0x90) state_ = State::Id;
    if (command == 0xFF) state_ = State::Read;
    return;
  }
  if (command == 0xF0) {
    state_ = State::Read;
    return;
  }
  // A wrong command or address drops back to Read and is not retried as a first step, so 0xAA sent
  // twice needs a third 0xAA to begin again.
  switch (state_) {
    case State::Read:
      state_ = command == 0xAA && lines == kUnlockAddress1 ? State::Unlocked1 : State::Read;
      break;
    case State::Unlocked1:
      state_ = command == 0x55 && lines == kUnlockAddress2 ? State::Unlocked2 : State::Read;
      break;
    case State::Unlocked2:
      state_ = command == 0x90 && lines == kUnlockAddress1 ? State::Id : State::Read;
      break;
    case State::Id:
      break;  // only the exit command leaves ID mode
  }
}

}  // namespace sim
