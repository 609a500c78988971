// A small stand-in for the ACPI PM timer, for unit tests that put it at a
// port of their choice and count its reads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/sim_bus.h"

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

}  // namespace test
