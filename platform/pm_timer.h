// The ACPI power-management timer in the PCH's ACPI I/O range.
#pragma once

#include "platform/registers.h"

namespace pmtimer {

// The timer counts at 3.579545 MHz and wraps at 24 bits; the high byte is
// reserved and reads 0.
struct PM1_TMR : hw::Register<UINT32, 0x08> {
  using TMR_VAL = hw::Field<23, 0>;
};
static_assert(hw::FieldsFit<PM1_TMR, PM1_TMR::TMR_VAL>());

// Ticks in about one millisecond.
inline constexpr UINT32 PM_TIMER_WAIT_TICKS = 3579;
// Bit 23, the sign of a 24-bit difference of two timer readings.
inline constexpr UINT32 PM_TIMER_BORROW_BIT = 0x800000;
// The timer's rate, ticks per second.
inline constexpr UINT32 PM_TIMER_HZ = 3579545;

}  // namespace pmtimer
