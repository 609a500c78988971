// The stock board's wiring: the chipset as firmware left it, the MMIO ranges
// in the GCD map, and the one clock shared by the processor, the devices and
// the firmware's timers.
#include <gtest/gtest.h>

#include "platform/board_config.h"
#include "platform/platform_access.h"
#include "platform/poll.h"
#include "sim/board/board.h"

namespace {

// A board whose clock moves only by what a test lets pass: accesses and
// RDTSC take no time.
sim::BoardOptions Untimed() {
  sim::BoardOptions options;
  options.io_access_ns = 0;
  options.mmio_access_ns = 0;
  options.tsc_read_ns = 0;
  return options;
}

TEST(SimBoard, StockChipsetDecodesTheTimerAndTheRootComplexBlock) {
  sim::Board board(Untimed());
  EXPECT_EQ(PciCfgRead16(0xF8000), 0x8086);
  EXPECT_EQ(PciCfgRead16(0xF8040), 0x0401);
  EXPECT_EQ(PciCfgRead8(0xF8044), 0x80);
  EXPECT_EQ(MemRead32(PCI_EXPRESS_BASE_ADDRESS + 0xF80F0), 0xFED1C001u);
  const uint32_t t0 = PortRead32(0x408);
  board.Machine().AdvanceNs(1'000'000);
  const uint32_t t1 = PortRead32(0x408);
  EXPECT_GE(t1 - t0, 3579u);
  EXPECT_LE(t1 - t0, 3580u);
  EXPECT_TRUE(board.Fw().Faults().empty()) << board.Fw().FaultReport();
  EXPECT_EQ(board.Fw().Count("DS.AddMemorySpace"), 0u);  // the platform's own set-up is not in the log
}

TEST(SimBoard, LpcValuesComeFromTheOptions) {
  sim::BoardOptions options;
  options.lpc.pmbase = 0x1801;
  options.lpc.acpi_cntl = 0x00;
  options.lpc.rcba = 0xFED18001;
  sim::Board board(options);
  board.Fw().ExpectFault(sim::FaultKind::Undecoded);
  EXPECT_EQ(PciCfgRead16(0xF8040), 0x1801);
  EXPECT_EQ(PciCfgRead8(0xF8044), 0x00);
  EXPECT_EQ(PortRead32(0x1808), 0xFFFFFFFFu);                          // decode off
  EXPECT_EQ(MemRead32(0xFED18000 + 0x3800 + 0x04) & 0x4000, 0x4000u);  // SPI block at the new RCBA: FDV
  EXPECT_EQ(board.Machine().Unclaimed().size(), 1u);
  const auto faults = board.Fw().FaultsOf(sim::FaultKind::Undecoded);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].Message.find("port read at 0x1808"), std::string::npos) << faults[0].Message;
}

// With RCBA not decoding (its enable bit clear, or a base of 0 where RAM
// is), the SPI block is not there: a write at its address is a fault the
// firmware records.
struct NoBlockCase {
  const char *name;
  uint32_t rcba;
  uint64_t spi;  // where a driver computing from RCBA would write
};
class SimBoardNoBlock : public ::testing::TestWithParam<NoBlockCase> {};

TEST_P(SimBoardNoBlock, AWriteAtTheSpiBlockIsAnUndecodedFault) {
  sim::BoardOptions options;
  options.lpc.rcba = GetParam().rcba;
  sim::Board board(options);
  board.Fw().ExpectFault(sim::FaultKind::Undecoded);
  uint64_t base = 0;
  EXPECT_FALSE(board.Lpc().RcbaDecoded(&base));
  MemWrite32(GetParam().spi + 0xC4, 0x2011);
  const auto faults = board.Fw().FaultsOf(sim::FaultKind::Undecoded);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].Message.find("memory write"), std::string::npos) << faults[0].Message;
}
INSTANTIATE_TEST_SUITE_P(Rcba, SimBoardNoBlock,
                         ::testing::Values(NoBlockCase{"DecodeBitClear", 0xFED1C000, 0xFED1F800},
                                           NoBlockCase{"Zero", 0x00000000, 0x3800}),
                         [](const auto &info) { return std::string(info.param.name); });

struct GcdCase {
  const char *name;
  uint64_t base;
  uint64_t length;
  EFI_STATUS status;
};

class SimBoardGcd : public ::testing::TestWithParam<GcdCase> {};

TEST_P(SimBoardGcd, RuntimeAttributeOnTheBoardsMmioRanges) {
  const GcdCase &c = GetParam();
  sim::Board board;
  EFI_DXE_SERVICES *ds = board.Fw().DxeServices();
  EXPECT_EQ(ds->SetMemorySpaceAttributes(c.base, c.length, EFI_MEMORY_RUNTIME), c.status);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(c.base, &d), EFI_SUCCESS);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
    EXPECT_EQ(d.Attributes, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);  // the board's UC kept, as on OVMF
    EXPECT_EQ(d.Capabilities & (EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  } else {
    EXPECT_EQ(d.Attributes & EFI_MEMORY_RUNTIME, 0u);
  }
}

// The two refused rows differ: one starts in a known range but runs 0x1000 bytes past its end, the
// other lies wholly outside the board's ranges.
INSTANTIATE_TEST_SUITE_P(Ranges, SimBoardGcd,
                         ::testing::Values(GcdCase{"RootComplexBlock", 0xFED1C000, 0x4000, EFI_SUCCESS},
                                           GcdCase{"FlashWindow", FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE, EFI_SUCCESS},
                                           GcdCase{"FlashWindowTop", 0xFFF00000, 0x100000, EFI_SUCCESS},
                                           GcdCase{"PciExpressConfiguration", PCI_EXPRESS_BASE_ADDRESS, 0x10000000,
                                                   EFI_SUCCESS},
                                           GcdCase{"PastTheRootComplexBlock", 0xFED1C000, 0x5000, EFI_UNSUPPORTED},
                                           GcdCase{"UnknownRange", 0xFEB00000, 0x1000, EFI_UNSUPPORTED}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SimBoard, WithoutTheBoardsRangesTheBlockIsRefused) {
  sim::BoardOptions options;
  // The range requested below is the one accepted on the stock board, so this option alone
  // accounts for the refusal.
  options.add_gcd_mmio = false;
  sim::Board board(options);
  EXPECT_EQ(board.Fw().DxeServices()->SetMemorySpaceAttributes(0xFED1C000, 0x4000, EFI_MEMORY_RUNTIME),
            EFI_UNSUPPORTED);
}

// ---- the one clock ---------------------------------------------------------------------------
struct Fired {
  int count = 0;
  // Read inside the notification, so it shows the clock at the moment of firing and not after the
  // spin loop.
  UINT64 tsc = 0;
};

VOID EFIAPI CountFire(EFI_EVENT, VOID *context) {
  auto *fired = static_cast<Fired *>(context);
  fired->count++;
  fired->tsc = ReadTsc();
}

TEST(SimBoardClock, TimerFiresDuringAPauseSpin) {
  sim::BoardOptions options = Untimed();
  options.tsc_hz = 3'000'000'000;
  sim::Board board(options);
  board.Machine().SetPauseNs(100);
  Fired fired;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(board.Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFire, &fired, &event),
            EFI_SUCCESS);
  const UINT64 start = ReadTsc();
  ASSERT_EQ(board.Bs()->SetTimer(event, TimerRelative, 1000), EFI_SUCCESS);  // 100 us
  int spins = 0;
  while (fired.count == 0 && spins < 100000) {
    CpuPause();
    spins++;
  }
  EXPECT_EQ(fired.count, 1);
  EXPECT_EQ(spins, 1000);
  EXPECT_EQ(fired.tsc - start, 300'000u);  // the notification saw the time it fired at
  EXPECT_EQ(board.Fw().NowNs(), board.Machine().NowNs());
  board.Bs()->CloseEvent(event);
}

TEST(SimBoardClock, NoTimerFiresWhileInterruptsAreOffButTheTscMoves) {
  sim::Board board(Untimed());
  board.Machine().SetPauseNs(1000);
  Fired fired;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(board.Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFire, &fired, &event),
            EFI_SUCCESS);
  ASSERT_EQ(board.Bs()->SetTimer(event, TimerRelative, 10), EFI_SUCCESS);  // 1 us
  const BOOLEAN was = InterruptsSaveAndDisable();
  const UINT64 start = ReadTsc();
  for (int i = 0; i < 5; i++) CpuPause();
  EXPECT_EQ(ReadTsc() - start, 10'000u);  // 5 us at 2 GHz
  EXPECT_EQ(fired.count, 0);
  InterruptsRestore(was);
  CpuPause();  // the pending tick is taken once interrupts are back
  EXPECT_EQ(fired.count, 1);
  board.Bs()->CloseEvent(event);
}

TEST(SimBoardClock, StallMovesTheTscAndThePmTimer) {
  sim::BoardOptions options = Untimed();
  options.tsc_hz = 2'400'000'000;
  sim::Board board(options);
  const UINT64 tsc = ReadTsc();
  const uint32_t pm = PortRead32(0x408);
  ASSERT_EQ(board.Bs()->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(ReadTsc() - tsc, 2'400'000u);
  const uint32_t ticks = PortRead32(0x408) - pm;
  EXPECT_GE(ticks, 3579u);
  EXPECT_LE(ticks, 3580u);
}

}  // namespace

namespace {

TEST(SimBoardSpi, StockFlashAnswersThroughTheRootComplexBlock) {
  sim::Board board;
  const uint64_t spi = 0xFED1C000 + 0x3800;
  EXPECT_EQ(MemRead32(spi + 0x04) & 0x4000, 0x4000u);  // descriptor mode
  // The value written at 0xB0 selects what 0xB4 shows, so the select has to come before the read.
  MemWrite32(spi + 0xB0, 0x1000);
  EXPECT_EQ(MemRead32(spi + 0xB4), 0x00000004u);  // FLCOMP: one 8 MiB component
  // 0x9F is the flash command that reads the identification. It goes in the first opcode slot, the
  // one COP 0 picks, and must be in place before the write to 0x91 starts the cycle.
  MemWrite32(spi + 0x98, 0x9F);
  MemWrite16(spi + 0x96, 0x0000);
  MemWrite16(spi + 0x91, 0x4202);  // DBC 2, COP 0, DS, SCGO
  // Moves the simulated clock on so that the cycle can finish.
  ASSERT_EQ(board.Bs()->Stall(10), EFI_SUCCESS);
  EXPECT_EQ(MemRead8(spi + 0x90) & 0x1D, 0x04);
  // DBC is the byte count less one, so three bytes arrive, lowest first: EF, 40, 17.
  EXPECT_EQ(MemRead32(spi + 0x10), 0x001740EFu);  // W25Q64
  EXPECT_EQ(board.SpiPart(0)->Info().density, 8u << 20);
  EXPECT_EQ(board.SpiPart(1), nullptr);
}

TEST(SimBoardSpi, FaultAndPartsComeFromTheOptions) {
  sim::BoardOptions options;
  options.spi.parts = {"MX25L3205D", "MX25L3205D"};
  options.spi.fault = sim::SpiController::Fault::NeverIdle;
  sim::Board board(options);
  const uint64_t spi = 0xFED1C000 + 0x3800;
  // The busy bit is set although no command has been started.
  EXPECT_EQ(MemRead16(spi + 0x04) & 0x20, 0x20);
  MemWrite32(spi + 0xB0, 0x1000);
  // One density code per nibble: 3 for each of the two parts, where the stock 8 MiB part gives 4.
  EXPECT_EQ(MemRead32(spi + 0xB4), 0x00000033u);
  MemWrite32(spi + 0xB0, 0x0004);
  // The shift binds tighter than the mask, so this takes bits 9:8, which hold the number of
  // components less one.
  EXPECT_EQ(MemRead32(spi + 0xB4) >> 8 & 3, 1u);  // NC: two components
  EXPECT_TRUE(board.Fw().Faults().empty()) << board.Fw().FaultReport();
}

}  // namespace

namespace {

TEST(SimBoardVirtual, RuntimeMmioAnswersOnlyAtItsVirtualAddress) {
  sim::Board board;
  board.Fw().ExpectFault(sim::FaultKind::CallerError);  // the two unmapped reads below
  constexpr uint64_t kOffset = 0xFFFF800000000000;
  ASSERT_EQ(board.Fw().DxeServices()->SetMemorySpaceAttributes(0xFED1C000, 0x4000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  ASSERT_EQ(board.Fw().ExitBootServicesNow(), EFI_SUCCESS);
  ASSERT_EQ(board.Fw().SignalVirtualAddressChange(kOffset), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = board.Fw().MemoryMap();
  for (auto &d : map) {
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) d.VirtualStart = d.PhysicalStart + kOffset;
  }
  board.ApplyVirtualMap(map);

  EXPECT_EQ(MemRead32(0xFFFF8000FED1F804) & 0x4000, 0x4000u);  // the SPI block: HSFS with FDV
  EXPECT_TRUE(board.Fw().Faults().empty()) << board.Fw().FaultReport();
  board.Fw().ExpectFault(sim::FaultKind::CallerError);  // the two accesses below
  MemRead32(0xFED1F804);                                // an unconverted pointer
  ASSERT_EQ(board.Fw().Faults().size(), 1u);
  EXPECT_NE(board.Fw().Faults()[0].Message.find("0xFED1F804"), std::string::npos);
  board.Fw().ClearFaults();
  MemRead8(FLASH_WINDOW_BASE);  // the flash window was never made a runtime range
  EXPECT_EQ(board.Fw().Faults().size(), 1u);
  board.Fw().ClearFaults();
}

}  // namespace

namespace {

TEST(SimBoardSpi, StuckControllerRunsABoundedWaitToItsEndOnTheClock) {
  sim::BoardOptions options = Untimed();
  options.spi.fault = sim::SpiController::Fault::NeverIdle;
  options.pause_ns = 1'000'000;
  sim::Board board(options);
  const uint64_t ssfs = 0xFED1C000 + 0x3800 + 0x90;
  EXPECT_EQ(PollUntil([&] { return (MemRead8(ssfs) & 0x01) == 0; }), EFI_TIMEOUT);
  // 2^32 ticks at 2 GHz are 2147.48 ms: the wait gives up at the first pause past them.
  EXPECT_EQ(board.Machine().NowNs(), 2'148'000'000u);
  EXPECT_EQ(board.Fw().NowNs(), 2'148'000'000u);
}

}  // namespace

namespace {

// The PM timer's count at reset: the phase given, or one drawn from the seed,
// the same for the same seed.
TEST(SimBoardTimer, StartsAtTheGivenPhaseOrOneTheSeedDraws) {
  auto count_at_reset = [](const sim::BoardOptions &options) {
    sim::Board board(options);
    return board.Timer().Count() - static_cast<uint32_t>(board.Machine().NowNs() * 3'579'545ull / 1'000'000'000);
  };
  sim::BoardOptions given;
  given.pm_timer_start = 0xFFFF00;
  EXPECT_EQ(count_at_reset(given) & 0xFFFFFF, 0xFFFF00u);
  sim::BoardOptions a, b;
  b.pm_timer_seed = a.pm_timer_seed + 1;
  const uint32_t first = count_at_reset(a) & 0xFFFFFF;
  EXPECT_EQ(count_at_reset(a) & 0xFFFFFF, first);
  EXPECT_NE(count_at_reset(b) & 0xFFFFFF, first);
  EXPECT_NE(first, 0u);
}

// The stock board's processor pays for its accesses, and an SMI placed in
// the options stalls it.
TEST(SimBoardTimer, TheStockBoardsAccessesTakeTimeAndItsSmisStall) {
  sim::BoardOptions options;
  options.tsc_hz = 1'000'000'000;
  options.smis = {{0, 5'000'000, 30'000}};
  sim::Board board(options);
  const UINT64 t0 = ReadTsc();
  PortRead32(0x408);
  const UINT64 t1 = ReadTsc();
  MemRead32(0xFED1C000 + 0x3800);
  const UINT64 t2 = ReadTsc();
  EXPECT_EQ(t1 - t0, 20u + 1'000u);
  EXPECT_EQ(t2 - t1, 20u + 250u);
  ASSERT_LT(board.Machine().NowNs(), 5'000'000u);
  const UINT64 t3 = ReadTsc();
  board.Machine().AdvanceNs(5'000'000);
  const UINT64 t4 = ReadTsc();  // past 5 ms: the stall comes first
  EXPECT_EQ(t4 - t3, 20u + 5'000'000u + 30'000u);
  EXPECT_EQ(board.Machine().PendingSmis(), 0u);
}

}  // namespace

namespace {

// A tick phase moves the timer's edges against the clock: 200 ns into a tick
// of 279.4 ns, the next edge comes 79.4 ns on.
TEST(SimBoardTimer, ATickPhaseMovesTheEdgesAgainstTheClock) {
  for (const uint32_t phase : {0u, 200u}) {
    SCOPED_TRACE(phase);
    sim::Bus bus;
    sim::PmTimer timer(bus);
    timer.SetTickPhaseNs(phase);
    timer.SetCount(0x100);
    const uint64_t edge = phase == 0 ? 280 : 80;
    bus.AdvanceNs(edge - 1);
    EXPECT_EQ(timer.Count(), 0x100u);
    bus.AdvanceNs(1);
    EXPECT_EQ(timer.Count(), 0x101u);
  }
}

}  // namespace
