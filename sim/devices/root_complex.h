// The chipset's 16 KiB root-complex register block, decoded at RCBA. Offsets
// no model claims read what was last written (zero at reset), as on a board
// whose chipset keeps registers the simulation does not model; models such
// as the SPI controller sit at their own offsets inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/sim_bus.h"

namespace sim {

class RootComplexBlock : public MmioDevice {
 public:
  static constexpr uint64_t kSize = 0x4000;

  RootComplexBlock() : bytes_(kSize, 0) {}
  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t offset, uint32_t width, uint64_t value) override;
  // A model answering at [offset, offset + size) of the block; refused
  // (false) when it leaves the block or overlaps another model.
  bool Attach(uint64_t offset, uint64_t size, std::shared_ptr<MmioDevice> device);

 private:
  struct Child {
    uint64_t offset, size;
    std::shared_ptr<MmioDevice> device;
  };
  const Child *Find(uint64_t offset) const;
  std::vector<uint8_t> bytes_;
  std::vector<Child> children_;
};

}  // namespace sim
