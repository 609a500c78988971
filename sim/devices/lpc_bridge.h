// The chipset's LPC bridge at bus 0, device 31, function 0. Besides its
// identification it holds the decoders of the ACPI I/O block (PMBASE,
// ACPI_CNTL) and of the root-complex block (RCBA), and BIOS_CNTL. A
// configuration write to a base or enable bit maps, moves or unmaps the
// decoded window on the bus at once.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/devices/pm_timer.h"
#include "sim/devices/root_complex.h"
#include "sim/devices/sim_bus.h"

namespace sim {

struct LpcOptions {
  uint16_t vendor_id = 0x8086;
  uint16_t device_id = 0x2918;
  uint8_t revision = 0x02;
  // Reset values of the decoders (firmware before this driver may have
  // programmed them); reserved bits are masked as the hardware masks them.
  uint16_t pmbase = 0x0001;
  uint8_t acpi_cntl = 0x00;
  uint8_t bios_cntl = 0x00;
  uint32_t rcba = 0x00000000;
};

class LpcBridge : public PciFunction {
 public:
  static constexpr uint32_t PMBASE = 0x40;     // 16 bits: 15:7 base, bit 0 reads 1 (I/O space)
  static constexpr uint32_t ACPI_CNTL = 0x44;  // bit 7 ACPI decode enable, 2:0 SCI routing
  static constexpr uint32_t BIOS_CNTL = 0xDC;  // bit 0 BIOSWE, 1 BLE (sticky), 3:2 SRC, 5 SMM_BWP (sticky)
  static constexpr uint32_t RCBA = 0xF0;       // 31:14 base, bit 0 enable
  static constexpr uint16_t kPmTimerOffset = 8;

  LpcBridge(const LpcOptions &options, std::shared_ptr<PmTimer> timer, std::shared_ptr<RootComplexBlock> rcrb);

  // Where the windows decode now; nullopt-like false when they do not.
  bool TimerDecoded(uint16_t *port) const;
  bool RcbaDecoded(uint64_t *base) const;

 protected:
  void OnConfigWrite(uint32_t offset, uint32_t width) override;
  void OnAttach() override;

 private:
  void Decode();
  std::shared_ptr<PmTimer> timer_;
  std::shared_ptr<RootComplexBlock> rcrb_;
  RegionId timer_region_ = kNoRegion;
  RegionId rcba_region_ = kNoRegion;
  uint8_t bios_sticky_ = 0;
};

}  // namespace sim
