// The hardware part of a board description and the faults on hardware: the
// wiring of each board-file field into the simulated board's models, and
// what the tool reads back from them after a phase. A field this build could
// not model would be refused by name (exit status 2) rather than silently
// ignored, so a run never claims to show a board it did not build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "tools/board_sim/board_file.h"

namespace boardsim {

enum class HardwareFault { PmTimerStops, SpiNeverIdle };

// One line per field, fault or phase of the request that this build cannot
// simulate, such as "hardware.mapped_parts[1] (one memory-mapped part)";
// empty when all can.
std::vector<std::string> CannotSimulate(const BoardDescription &Board, const std::vector<HardwareFault> &Faults,
                                        bool WantsS3);

// The machine's clock as the tool runs it: a PAUSE takes the board's short
// time until the processor has paused for kShortPausingNs in all, then
// kLongPauseNs. A wait on a stuck device spins to its budget of 2^32 TSC
// ticks; this keeps that to a few thousand turns instead of hundreds of
// millions, while the TSC calibration's 1 ms window still sees short pauses.
class PauseClock : public sim::Clock {
 public:
  static constexpr uint64_t kShortPausingNs = 5'000'000;
  static constexpr uint64_t kLongPauseNs = 1'000'000;
  // Goes between Board's bus and the clock it uses now; the board must not
  // outlive it.
  explicit PauseClock(sim::Board &Board);
  ~PauseClock() override;
  uint64_t NowNs() const override { return mInner->NowNs(); }
  void Advance(uint64_t Ns) override;
  uint64_t LongPauses() const { return mLongPauses; }
  // Called after each move of the clock.
  void OnAdvance(std::function<void()> Listener) { mListener = std::move(Listener); }

 private:
  sim::Board &mBoard;
  sim::Clock *mInner;
  uint64_t mPausedNs = 0;
  uint64_t mLongPauses = 0;
  std::function<void()> mListener;
};

// Applies the hardware fields before the board is built and after, for the
// fields CannotSimulate accepted.
void ConfigureHardware(const HardwareDescription &Hardware, const std::vector<HardwareFault> &Faults,
                       sim::BoardOptions &Options);
void AttachHardware(const HardwareDescription &Hardware, const std::vector<HardwareFault> &Faults, sim::Board &Board);

// The board's hardware as built, one line each, for the output's heading.
std::vector<std::string> DescribeBoardHardware(sim::Board &Board, const sim::BoardOptions &Options);

// PcdFlashSelectedToken as the board's PCD database holds it after the load.
std::optional<uint32_t> SelectedFlashToken(sim::Board &Board);

// What the driver left in the chipset: the flash descriptor the controller
// read, the SPI controller's programmed registers and BIOS_CNTL, one line
// each. Read from the models directly, so no bus access is logged.
std::vector<std::string> ProgrammedRegisters(sim::Board &Board);

// The selected candidate's part record, for the output: "token 2: SPI part
// 0x001740EF, 4096-byte blocks x 2048"; empty when none is selected.
std::string SelectedPartText(sim::Board &Board, uint32_t Token);

}  // namespace boardsim
