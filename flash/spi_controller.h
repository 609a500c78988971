// The PCH SPI controller: cycle primitives, flash descriptor queries and the
// set-up that identifies a type-3 part and programs the controller for it.
#pragma once

#include "flash/flash_device.h"

struct SPI_LAYOUT {
  UINT32 TotalSize;
  BOOLEAN DescriptorMode;
  UINT64 RangeABase;
  UINT64 RangeALimit;
  UINT64 RangeBBase;
  UINT64 RangeBLimit;
  FLASH_SPI_SUBRECORD SubRecordCopy;
};
extern SPI_LAYOUT mSpiLayout;

// Set by the first SPI wait that runs out of time: later waits of the same
// load return EFI_TIMEOUT at once, so a dead controller costs one bound.
extern BOOLEAN mSpiTimedOut;

// The SPI waits' bound: SPI_WAIT_MS at the published TSC frequency (no less
// than SPI_WAIT_MIN_TSC_TICKS, no more than POLL_BUDGET_TSC_TICKS), or
// SPI_WAIT_UNCALIBRATED_TSC_TICKS when none was published. A cycle of the
// set-up takes microseconds, so the margin is a thousandfold.
inline constexpr UINT64 SPI_WAIT_MS = 10;
inline constexpr UINT64 SPI_WAIT_MIN_TSC_TICKS = 1ull << 20;           // 175 us at 6 GHz
inline constexpr UINT64 SPI_WAIT_UNCALIBRATED_TSC_TICKS = 1ull << 25;  // 5.6 ms at 6 GHz, 67 ms at 0.5 GHz
UINT64 SpiWaitBudget();

// Every wait is bounded by SpiWaitBudget().
//   EFI_SUCCESS  idle, status bits cleared
//   EFI_TIMEOUT  SCIP never cleared (or an earlier wait timed out); nothing was written
EFI_STATUS SpiWaitIdleAndClear(BOOLEAN Hardware);
//   EFI_SUCCESS       the cycle finished without error
//   EFI_DEVICE_ERROR  it finished with FCERR or AEL
//   EFI_TIMEOUT       it never finished; nothing was written
EFI_STATUS SpiWaitCycleDone(BOOLEAN Hardware);
// The status of SpiWaitCycleDone, or EFI_TIMEOUT from the idle wait, in
// which case no cycle was started.
EFI_STATUS SpiStartCycle(BOOLEAN Hardware, UINT32 Address, UINT8 CountField, UINT8 CycleField, BOOLEAN UsePrefix1,
                         BOOLEAN Atomic, BOOLEAN DataCycle);
//   EFI_SUCCESS      *Count holds the descriptor's number of components
//   EFI_UNSUPPORTED  no valid flash descriptor
EFI_STATUS SpiGetComponentCount(UINT8 *Count);
//   EFI_SUCCESS       both densities decoded
//   EFI_DEVICE_ERROR  a density field holds no known value (it counts 0)
EFI_STATUS SpiDecodeDensity(UINT8 Count, FLASH_DEVICE_DESCRIPTOR *Descriptor, FLASH_SPI_SUBRECORD *Sub);
//   EFI_SUCCESS      the part answered (or FLASH_ID_ANY) and the controller is set up
//   EFI_UNSUPPORTED  the identification differs, IdLength is 0, or no SPI sub-record
//   EFI_TIMEOUT      the controller never went idle or never ended a cycle
//   EFI_NOT_FOUND    RCBA decodes no root-complex block: nothing touched
// A failed identification puts OPMENU, OPTYPE, PREOP, LVSCC and UVSCC back
// as they were found, and the identification leaves the part's write-enable
// latch as it was found.
EFI_STATUS SpiControllerSetup(FLASH_DEVICE_DESCRIPTOR *Descriptor);

// LVSCC/UVSCC value derived from a part's sub-record.
UINT32 SpiVsccValue(const FLASH_SPI_SUBRECORD &Sub);
