#include "platform/tsc_frequency.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/board_config.h"
#include "platform/lpc_registers.h"
#include "platform/platform_access.h"
#include "platform/pm_timer.h"
#include "platform/poll.h"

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
struct CLOCK_SAMPLE {
  UINT32 Pm;
  UINT64 Tsc;
};

// The PM timer, then the TSC at once after it. An interrupt taken between
// the two would count its handler on the TSC only, so the pair is read with
// interrupts off; the wait between pairs keeps them on.
__attribute__((noinline)) CLOCK_SAMPLE SampleClocks(const hw::PORT_WINDOW &Acpi) {
  const BOOLEAN Interrupts = InterruptsSaveAndDisable();
  const UINT32 Pm = Acpi.Read<PM1_TMR>();
  const UINT64 Tsc = ReadTimeStampCounter();
  InterruptsRestore(Interrupts);
  return {Pm, Tsc};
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
  const CLOCK_SAMPLE Start = SampleClocks(Acpi);
  for (;;) {
    const CLOCK_SAMPLE Now = SampleClocks(Acpi);
    const UINT64 Ticks = Now.Tsc - Start.Tsc;
    // Bit 23 of the difference turns on at the first reading more than the
    // window past Start, also across the 24-bit wrap.
    if (((Start.Pm + pmtimer::PM_TIMER_WAIT_TICKS - Now.Pm) & pmtimer::PM_TIMER_BORROW_BIT) != 0) {
      return Ticks * pmtimer::PM_TIMER_WAIT_SCALE;
    }
    // A timer that never advances must not hang the boot; the budget is far
    // above the window on any real processor (poll.h).
    if (Ticks > POLL_BUDGET_TSC_TICKS) {
      return 0;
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
