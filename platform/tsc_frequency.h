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

// TSC ticks the calibration waits for the timer's window at most: 67 ms at
// 0.5 GHz, 5.6 ms at 6 GHz, so a window of about 1 ms closes well inside it
// on any processor, and a stopped timer costs tens of milliseconds.
inline constexpr UINT64 TSC_CALIBRATION_BUDGET_TICKS = 1ull << 25;

// TSC ticks per second, measured over the first reading of the ACPI PM timer
// more than 3579 ticks (about 1 ms) past the window's start: the TSC ticks
// between the two readings times 3,579,545 over the timer ticks between them.
// 0 when the window did not close within TSC_CALIBRATION_BUDGET_TICKS.
// Each timer reading is bracketed by two TSC reads and a stall-widened
// bracket is not taken as an end, so the window's TSC ticks are off by at
// most three of the narrowest brackets (one timer read, about 1 us on a PCH:
// 0.3 % of the window at worst, whatever stalls an SMI or an interrupt
// brings), and its timer ticks by less than one (279 ppm).
UINT64 MeasureTscFrequency();

// The 64-bit time-stamp counter.
UINT64 ReadTimeStampCounter();
// One PAUSE.
VOID CpuSpinHint();
