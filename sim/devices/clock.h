// The machine's one virtual clock. Everything that measures or waits on time
// (TSC, PM timer, SPI cycle completion, firmware timers, Stall, PAUSE) reads
// and moves the same clock, so timing is deterministic and consistent.
#pragma once

#include <cstdint>

namespace sim {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since reset; never runs backwards.
  virtual uint64_t NowNs() const = 0;
  // Lets Ns pass; whoever owns pending timers fires them on the way.
  virtual void Advance(uint64_t Ns) = 0;
};

// A clock with nothing waiting on it: a machine with no firmware attached.
class FreeClock : public Clock {
 public:
  uint64_t NowNs() const override { return now_ns_; }
  void Advance(uint64_t ns) override { now_ns_ = ns > UINT64_MAX - now_ns_ ? UINT64_MAX : now_ns_ + ns; }
  void Set(uint64_t ns) { now_ns_ = ns > now_ns_ ? ns : now_ns_; }

 private:
  uint64_t now_ns_ = 0;
};

}  // namespace sim
