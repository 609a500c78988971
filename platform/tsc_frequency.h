// The TSC frequency, published once for the whole firmware as a
// configuration table holding one UINT64 (ticks per second).
#pragma once

#include "uefi/uefi.h"

#define TSC_FREQUENCY_TABLE_GUID \
  EFI_GUID_INIT(0xDBA6A7E3, 0xBB57, 0x4BE7, 0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87)

// Initialisation step 8: leaves a published table alone, otherwise measures
// and publishes. Returns EFI_SUCCESS in every case; publishes nothing when
// the 8-byte block cannot be allocated or the PM timer does not advance.
EFI_STATUS TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// TSC ticks per second, measured over 3579 ticks of the ACPI PM timer (about
// 1 ms). 0 when the timer did not get through the window within
// POLL_BUDGET_TSC_TICKS.
UINT64 MeasureTscFrequency();

// The 64-bit time-stamp counter.
UINT64 ReadTimeStampCounter();
// One PAUSE.
VOID CpuSpinHint();
