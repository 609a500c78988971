#include "platform/tsc_frequency.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/board_config.h"
#include "platform/lpc_registers.h"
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

UINT64 MeasureTscFrequency() {
  // The base goes in before decode is turned on; a platform that already
  // decodes keeps the base it chose.
  if (ACPI_CNTL::ACPI_EN::Get(LPC_CONFIG.Read<ACPI_CNTL>()) == 0) {
    LPC_CONFIG.Write<PMBASE>((UINT16)ACPI_BASE_DEFAULT);
    LPC_CONFIG.Or<ACPI_CNTL>((UINT8)ACPI_CNTL::ACPI_EN::All());
  }
  const hw::PORT_WINDOW Acpi = {(UINT16)(LPC_CONFIG.Read<PMBASE>() & PMBASE::BA::MASK)};

  // One read of each clock before the window, so that the first readings in
  // it cost what the later ones cost (cold code and caches, an emulator's
  // first translation) and the window's two ends are taken alike.
  Acpi.Read<PM1_TMR>();
  ReadTimeStampCounter();
  const UINT32 Start = Acpi.Read<PM1_TMR>();
  const UINT64 TscStart = ReadTimeStampCounter();
  for (;;) {
    const UINT32 Now = Acpi.Read<PM1_TMR>();
    // Bit 23 of the difference turns on at the first reading more than the
    // window past Start, also across the 24-bit wrap.
    if (((Start + pmtimer::PM_TIMER_WAIT_TICKS - Now) & pmtimer::PM_TIMER_BORROW_BIT) != 0) {
      break;
    }
    // A timer that never advances must not hang the boot; the budget is far
    // above the window on any real processor (poll.h).
    if (ReadTimeStampCounter() - TscStart > POLL_BUDGET_TSC_TICKS) {
      return 0;
    }
    CpuSpinHint();
  }
  return (ReadTimeStampCounter() - TscStart) * pmtimer::PM_TIMER_WAIT_SCALE;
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
