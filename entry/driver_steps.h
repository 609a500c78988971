// The shape of the entry's step tables and the rules they must follow,
// checked at compile time where the tables are defined.
#pragma once

#include "uefi/uefi.h"

typedef EFI_STATUS (*DRIVER_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

struct INIT_STEP {
  UINT32 Number;
  DRIVER_STEP Run;  // NULL while the owning subsystem has no step here
};

struct TEARDOWN_STEP {
  UINT32 Number;
  DRIVER_STEP Run;  // NULL while the owning subsystem has no step here
  UINT32 Mirrors;   // the initialisation step this one undoes
};

inline constexpr UINTN INIT_STEP_COUNT = 17;
inline constexpr UINTN TEARDOWN_STEP_COUNT = 5;

// Rows are numbered 1, 2, ... in table order.
template <typename STEP, UINTN N>
constexpr bool StepsNumberedInOrder(const STEP (&Steps)[N]) {
  for (UINTN Index = 0; Index < N; Index++) {
    if (Steps[Index].Number != Index + 1) {
      return false;
    }
  }
  return true;
}
