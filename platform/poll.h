// The one bounded wait on hardware: every loop that waits for a device bit
// goes through PollUntil, so no wait can hang the boot.
#pragma once

#include "platform/platform_access.h"
#include "uefi/uefi.h"

// TSC ticks a wait may take before it gives up: about 1.7 s at 2.5 GHz and
// 4.3 s at 1 GHz, far above any SPI cycle or PM-timer window (microseconds to
// a millisecond), yet short enough that a dead device costs seconds, not the
// boot.
inline constexpr UINT64 POLL_BUDGET_TSC_TICKS = 1ull << 32;

// Calls Done() until it returns TRUE, with a pause between calls.
//   EFI_SUCCESS  Done() returned TRUE
//   EFI_TIMEOUT  Budget TSC ticks passed first
template <typename Predicate>
EFI_STATUS PollUntil(Predicate Done, UINT64 Budget = POLL_BUDGET_TSC_TICKS) {
  const UINT64 Start = ReadTsc();
  for (;;) {
    if (Done()) {
      return EFI_SUCCESS;
    }
    if (ReadTsc() - Start > Budget) {
      return EFI_TIMEOUT;
    }
    CpuPause();
  }
}
