#include "sim/devices/pm_timer.h"

namespace sim {

uint64_t PmTimer::Ticks() const {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(bus_.NowNs() + phase_ns_) * kHz) / 1'000'000'000u);
}

void PmTimer::SetTickPhaseNs(uint32_t ns) {
  const uint32_t count = Count();
  phase_ns_ = ns % 280;
  SetCount(count);
}

uint32_t PmTimer::Count() const {
  if (stopped_) {
    return held_;
  }
  return static_cast<uint32_t>(Ticks() + offset_) & kMask;
}

void PmTimer::SetCount(uint32_t count) {
  offset_ = static_cast<uint32_t>(count - Ticks()) & kMask;
  held_ = count & kMask;
}

void PmTimer::Stop() {
  held_ = Count();
  stopped_ = true;
}

void PmTimer::Start() {
  if (stopped_) {
    stopped_ = false;
    SetCount(held_);
  }
}

uint32_t PmTimer::Read(uint16_t port, uint32_t width) {
  // The register is dword aligned, so the low port bits pick the byte lane.
  const uint32_t shift = 8 * (port & 3u);
  const uint64_t lanes = static_cast<uint64_t>(Count()) >> shift;
  return static_cast<uint32_t>(width >= 4 ? lanes : lanes & ((1ULL << (8 * width)) - 1));
}

void PmTimer::Write(uint16_t port, uint32_t width, uint32_t value) {
  // Read-only register: writes have no effect.
  (void)port;
  (void)width;
  (void)value;
}

}  // namespace sim
