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

// Every wait is bounded by PollUntil's budget.
//   EFI_SUCCESS  idle, status bits cleared
//   EFI_TIMEOUT  SCIP never cleared; nothing was written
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
//   EFI_TIMEOUT      the controller never went idle or never ended the identification cycle
EFI_STATUS SpiControllerSetup(FLASH_DEVICE_DESCRIPTOR *Descriptor);

// LVSCC/UVSCC value derived from a part's sub-record.
UINT32 SpiVsccValue(const FLASH_SPI_SUBRECORD &Sub);
