// The hardware part of a board description and the faults on hardware: what
// this build of the simulated board can model, and the wiring of what it can.
// A field it cannot model is refused by name (exit status 2) rather than
// silently ignored, so a run never claims to show a board it did not build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tools/board_sim/board_file.h"

namespace boardsim {

enum class HardwareFault { PmTimerStops, SpiNeverIdle };

// One line per field, fault or phase of the request that this build cannot
// simulate, such as "hardware.lpc (the LPC bridge model)"; empty when all can.
std::vector<std::string> CannotSimulate(const BoardDescription &Board, const std::vector<HardwareFault> &Faults,
                                        bool WantsS3);

// Applies the hardware fields before the board is built and after, for the
// fields CannotSimulate accepted.
void ConfigureHardware(const HardwareDescription &Hardware, sim::BoardOptions &Options);
void AttachHardware(const HardwareDescription &Hardware, const std::vector<HardwareFault> &Faults, sim::Board &Board);

// PcdFlashSelectedToken as the board's PCD database holds it after the load.
std::optional<uint32_t> SelectedFlashToken(sim::Board &Board);

}  // namespace boardsim
