// The ACPI power-management timer (PM1_TMR): a 24-bit up-counter at
// 3.579545 MHz on the machine's clock, wrapping from 0xFFFFFF to 0. It sits
// at offset 8 of the ACPI I/O block; the LPC bridge decides where and whether
// it is decoded. Read-only; bits 31:24 read 0.
#pragma once

#include <cstdint>

#include "sim/devices/sim_bus.h"

namespace sim {

class PmTimer : public IoDevice {
 public:
  static constexpr uint64_t kHz = 3'579'545;
  static constexpr uint32_t kMask = 0xFFFFFF;

  explicit PmTimer(Bus &bus) : bus_(bus) {}
  uint32_t Read(uint16_t port, uint32_t width) override;
  void Write(uint16_t port, uint32_t width, uint32_t value) override;

  uint32_t Count() const;
  // Puts the counter at a value from now on (a test's start point).
  void SetCount(uint32_t count);
  // How far into a tick the counter's ticks fall against the machine's
  // clock (0 to 279 ns): a real timer's edges keep no step with the TSC.
  void SetTickPhaseNs(uint32_t ns);
  // Fault: the timer stops counting and holds its value; Start resumes it.
  void Stop();
  void Start();
  bool Stopped() const { return stopped_; }

 private:
  uint64_t Ticks() const;
  Bus &bus_;
  uint32_t offset_ = 0;  // added to the ticks of the clock, modulo 2^24
  uint32_t phase_ns_ = 0;
  bool stopped_ = false;
  uint32_t held_ = 0;
};

}  // namespace sim
