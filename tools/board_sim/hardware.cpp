#include "tools/board_sim/hardware.h"

namespace boardsim {

// The simulated board of this build has the firmware, the HII database, the
// flash window with the information block and volumes; the LPC bridge, the PM
// timer, the SPI controller and parts, the PCD database, SMM and S3 are
// models of their own that are not part of it yet. Each entry below turns
// into wiring in ConfigureHardware/AttachHardware once its model exists.
std::vector<std::string> CannotSimulate(const BoardDescription &Board, const std::vector<HardwareFault> &Faults,
                                        bool WantsS3) {
  const HardwareDescription &H = Board.Hardware;
  std::vector<std::string> Missing;
  if (H.Lpc) Missing.push_back("hardware.lpc (the LPC bridge model)");
  if (H.TscHz) Missing.push_back("hardware.tsc_hz (TSC calibration against the PM timer)");
  if (H.PmTimerRunning) Missing.push_back("hardware.pm_timer (the ACPI PM timer model)");
  if (H.Spi) Missing.push_back("hardware.spi (the PCH SPI controller and SPI flash parts)");
  if (H.MappedParts) Missing.push_back("hardware.mapped_parts (memory-mapped flash parts)");
  if (H.Pcd) Missing.push_back("hardware.pcd (the PCD token database)");
  // Without an SMM model the board has no SMM: a board without it is what
  // this build runs.
  if (H.SmmPresent.value_or(false)) Missing.push_back("hardware.smm.present = true (SMM mode)");
  for (HardwareFault F : Faults) {
    Missing.push_back(F == HardwareFault::PmTimerStops ? "--fault pm-timer:stop (the ACPI PM timer model)"
                                                       : "--fault spi:hang (the PCH SPI controller model)");
  }
  if (Board.Expect.SelectedToken) Missing.push_back("expect.selected_token (the PCD token database)");
  if (WantsS3) Missing.push_back("phase s3 (S3 suspend and resume with boot-script replay)");
  return Missing;
}

void ConfigureHardware(const HardwareDescription &Hardware, sim::BoardOptions &Options) {}

void AttachHardware(const HardwareDescription &Hardware, const std::vector<HardwareFault> &Faults, sim::Board &Board) {}

std::optional<uint32_t> SelectedFlashToken(sim::Board &Board) { return std::nullopt; }

}  // namespace boardsim
