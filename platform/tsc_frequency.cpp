#include "platform/tsc_frequency.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/board_config.h"
#include "platform/lpc_registers.h"
#include "platform/platform_access.h"
#include "platform/pm_timer.h"

namespace {
constexpr EFI_GUID kTscFrequencyGuid = TSC_FREQUENCY_TABLE_GUID;

using lpc::ACPI_CNTL;
using lpc::LPC_CONFIG;
using lpc::PMBASE;
using pmtimer::PM1_TMR;
}  // namespace

UINT64 ReadTimeStampCounter() { return ReadTsc(); }
VOID CpuSpinHint() { CpuPause(); }

namespace {
// A window as long as the budget still gives a 64-bit product.
static_assert(TSC_CALIBRATION_BUDGET_TICKS <= ~0ull / pmtimer::PM_TIMER_HZ);

struct CLOCK_SAMPLE {
  UINT32 Pm;
  UINT64 Tsc;
  UINT64 Spread;  // TSC ticks between the two reads around the timer's
};

// The PM timer read between two TSC reads, with interrupts off so that no
// handler runs inside. The timer's count was taken somewhere between the two,
// so the sample's TSC is their midpoint, off by at most half their spread.
// The wait between samples keeps interrupts on.
__attribute__((noinline)) CLOCK_SAMPLE SampleClocks(const hw::PORT_WINDOW &Acpi) {
  const BOOLEAN Interrupts = InterruptsSaveAndDisable();
  const UINT64 Before = ReadTimeStampCounter();
  const UINT32 Pm = Acpi.Read<PM1_TMR>();
  const UINT64 After = ReadTimeStampCounter();
  InterruptsRestore(Interrupts);
  return {Pm, Before + (After - Before) / 2, After - Before};
}
}  // namespace

UINT64 MeasureTscFrequency() {
  // The base goes in before decode is turned on; a platform that already
  // decodes keeps the base it chose.
  if (ACPI_CNTL::ACPI_EN::Get(LPC_CONFIG.Read<ACPI_CNTL>()) == 0) {
    LPC_CONFIG.Write<PMBASE>((UINT16)ACPI_BASE_DEFAULT);
    LPC_CONFIG.Or<ACPI_CNTL>((UINT8)ACPI_CNTL::ACPI_EN::All());
  }
  const hw::PORT_WINDOW Acpi = {(UINT16)(LPC_CONFIG.Read<PMBASE>() & PMBASE::BA::MASK)};

  // Every reading of the pair (the one before the window, its start and
  // each turn of the wait) runs the same code, so the window's two ends cost
  // alike: cold code and caches, or an emulator's first translation of it,
  // are paid once, before the window opens.
  SampleClocks(Acpi);
  CLOCK_SAMPLE Start = SampleClocks(Acpi);
  const UINT64 First = Start.Tsc;
  UINT64 Narrowest = ~0ull;
  for (;;) {
    const CLOCK_SAMPLE Now = SampleClocks(Acpi);
    // A timer that never advances must not hang the boot, and a window that
    // closes only past the budget is not trusted either.
    if (Now.Tsc - First > TSC_CALIBRATION_BUDGET_TICKS) {
      return 0;
    }
    // A stall that nothing holds off (an SMI) inside a sample's bracket
    // widens it: an opening at least twice as wide as a later sample opens
    // again there, and a closing sample more than twice as wide as the
    // opening and the narrowest one waits for the next. Each end is then off
    // by at most about one normal bracket, whatever the stall's length.
    if (2 * Now.Spread < Start.Spread) {
      Start = Now;
      continue;
    }
    Narrowest = Now.Spread < Narrowest ? Now.Spread : Narrowest;
    const UINT64 Usual = Narrowest < Start.Spread ? Start.Spread : Narrowest;
    // Bit 23 of the difference turns on at the first reading more than the
    // window past Start, also across the 24-bit wrap.
    if (((Start.Pm + pmtimer::PM_TIMER_WAIT_TICKS - Now.Pm) & pmtimer::PM_TIMER_BORROW_BIT) != 0 &&
        Now.Spread <= 2 * Usual) {
      // Whatever made this reading late (an interrupt between samples, a
      // skipped wide sample, a slow timer read) is on both clocks: the timer
      // ticks actually measured, at least 3580 (never 0), divide. Each
      // timer reading is off by less than a tick.
      const UINT64 Ticks = Now.Tsc - Start.Tsc;
      const UINT64 Elapsed = (Now.Pm - Start.Pm) & PM1_TMR::TMR_VAL::MASK;
      return (Ticks * pmtimer::PM_TIMER_HZ + Elapsed / 2) / Elapsed;
    }
    CpuSpinHint();
  }
}

EFI_STATUS TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Published = nullptr;
  if (FindConfigurationTable(&kTscFrequencyGuid, &Published) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  auto *Block = (UINT64 *)PoolAllocBoot(sizeof(UINT64));
  if (Block == nullptr) {
    return EFI_SUCCESS;
  }
  const UINT64 Hz = MeasureTscFrequency();
  if (Hz == 0) {
    PoolRelease(Block);
    return EFI_SUCCESS;
  }
  *Block = Hz;
  if (EFI_ERROR(mBootServices->InstallConfigurationTable((EFI_GUID *)&kTscFrequencyGuid, Block))) {
    PoolRelease(Block);
  }
  return EFI_SUCCESS;
}
