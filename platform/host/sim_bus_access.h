// The one entry through which the host build's platform seam reaches the
// simulated machine. The simulator defines it; the driver module resolves it
// from the program that loads it.
#pragma once

#include <stdint.h>

enum UldBusOp : uint32_t {
  UldBusIoRead,
  UldBusIoWrite,
  UldBusMmioRead,
  UldBusMmioWrite,
  UldBusReadTsc,
  UldBusPause,
  UldBusReadFlags,
  UldBusCli,
  UldBusSti,
};

extern "C" uint64_t UldSimBusAccess(uint32_t Op, uint64_t Address, uint32_t Width, uint64_t Value);
