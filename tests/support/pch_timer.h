// Small stand-ins for the PCH's LPC bridge and ACPI PM timer, for tests that
// need a timer on the machine's virtual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/sim_bus.h"

namespace test {

// The ACPI PM timer: 3.579545 MHz on the bus clock, 24 bits, high byte 0.
// Stopped, it keeps reading the value it had.
class PmTimer : public sim::IoDevice {
 public:
  explicit PmTimer(sim::Bus &bus, uint32_t start = 0) : bus_(bus), start_(start) {}
  uint32_t Read(uint16_t port, uint32_t width) override {
    reads++;
    if (stopped) return start_;
    const uint64_t ticks =
        static_cast<uint64_t>((static_cast<unsigned __int128>(bus_.NowNs()) * 3579545) / 1'000'000'000u);
    return static_cast<uint32_t>((start_ + ticks) & 0xFFFFFF);
  }
  void Write(uint16_t, uint32_t, uint32_t) override {}
  bool stopped = false;
  uint64_t reads = 0;

 private:
  sim::Bus &bus_;
  uint32_t start_;
};

// An LPC bridge with ACPI decode on at PMBASE 0x401 and the timer at 0x408,
// unless the board already has one.
inline std::shared_ptr<PmTimer> AttachPmTimer(sim::Bus &bus, uint16_t acpi_base = 0x400, bool decode = true) {
  if (bus.FindPciFunction(0, 31, 0) != nullptr) return nullptr;
  auto lpc = std::make_shared<sim::PciFunction>();
  lpc->Config()[0x40] = static_cast<uint8_t>(acpi_base | 1);
  lpc->Config()[0x41] = static_cast<uint8_t>(acpi_base >> 8);
  lpc->Config()[0x44] = decode ? 0x80 : 0x00;
  bus.AddPciFunction(0, 31, 0, lpc);
  auto timer = std::make_shared<PmTimer>(bus);
  bus.MapIo(acpi_base + 8, acpi_base + 11, timer);
  return timer;
}

}  // namespace test
