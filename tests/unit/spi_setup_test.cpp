// The SPI controller set-up of a type-3 part, run with the driver code linked
// in against the simulated chipset's SPI controller: opcodes and VSCC, the
// identification cycle, the descriptor queries, the ranges, the boot-script
// records and the bounded waits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_internal.h"
#include "core/driver_globals.h"
#include "entry/entry.h"
#include "flash/flash_device.h"
#include "flash/flash_internal.h"
#include "flash/spi_access.h"
#include "flash/spi_controller.h"
#include "platform/board_config.h"
#include "platform/service_tables.h"
#include "platform/tsc_frequency.h"
#include "sim/board/board.h"

namespace {

constexpr uint64_t kRcrb = 0xFED1C000;
constexpr uint64_t kSpi = kRcrb + 0x3800;

struct Entry {
  uint32_t width, count;
  uint64_t address;
  uint32_t value;
};

class SpiSetup : public ::testing::Test {
 protected:
  void Boot(const sim::BoardOptions &options = {}) {
    PcdAccessReset();
    board_.reset();
    board_ = std::make_unique<sim::Board>(options);
    StoreServiceTables(board_->Fw().FirmwareImageHandle(), board_->Fw().SystemTable());
    mBootScript = {};
    ASSERT_EQ(EFI_SUCCESS, BootScriptInit(board_->Fw().FirmwareImageHandle(), board_->Fw().SystemTable()));
    mSpiBase = kSpi;
    mAfterExitBootServices = FALSE;
    mSpiTimedOut = FALSE;
    mSpiLayout = {};
  }
  void TearDown() override {
    EXPECT_TRUE(board_->Fw().Faults().empty()) << board_->Fw().FaultReport();
    for (const auto &e : board_->Fw().LiveEvents()) {
      if (!e.FirmwareOwned) board_->Bs()->CloseEvent(e.Event);
    }
    PcdAccessReset();
  }

  // The stock board's W25Q64 record (EF 40 17), with DeviceId as given.
  FLASH_DEVICE_DESCRIPTOR *Describe(uint32_t device_id, uint8_t id_length = 3, uint16_t block_size = 0x10) {
    candidate_ = {};
    candidate_.Part.Type = 3;
    candidate_.Part.DeviceId = device_id;
    candidate_.Part.BlockSize = block_size;
    candidate_.Part.BlockCount = 2048;
    std::memset(access_, 0, sizeof(access_));
    const uint8_t menu[8] = {0x9F, 0x20, 0x03, 0x02, 0x02, 0x0B, 0xD8, 0x01};
    std::memcpy(access_ + 4, menu, 8);
    access_[12] = 0x2C;
    access_[13] = 0x7B;
    access_[14] = 0x06;
    access_[15] = 0x50;
    access_[20] = id_length;
    const uint32_t erase = 4096;
    std::memcpy(access_ + 32, &erase, 4);
    candidate_.AccessRecord = access_;
    EXPECT_EQ(EFI_SUCCESS, ConvertFlashRecord(&candidate_, &descriptor_));
    return &descriptor_;
  }

  uint32_t Reg32(uint32_t offset) { return static_cast<uint32_t>(board_->Spi().Read(offset, 4)); }

  // What the platform's own flash code left in the controller before the
  // driver ran: another part's opcodes and capabilities.
  static constexpr uint32_t kPlatformRegs[][2] = {
      {0x98, 0x05D8209F}, {0x9C, 0x0103020B}, {0x94, 0x2B6C5006}, {0xC4, 0x0000D815}, {0xC8, 0x0000D815}};
  void ProgramAsPlatform() {
    for (const auto &r : kPlatformRegs) board_->Spi().Write(r[0], 4, r[1]);
  }
  void ExpectAsPlatform(const char *what) {
    for (const auto &r : kPlatformRegs) EXPECT_EQ(r[1], Reg32(r[0])) << what << " at 0x" << std::hex << r[0];
  }
  bool Latch() { return board_->SpiPart(0)->WriteEnabled(board_->Machine().NowNs()); }

  std::vector<Entry> Entries() {
    std::vector<Entry> entries;
    BOOT_SCRIPT_PRIVATE *record = mBootScript.BootScriptPrivate;
    if (record == nullptr || record->TableBase == 0) return entries;
    const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(record->TableBase));
    size_t at = p[2];  // past the header
    while (at < record->TableLength) {
      const uint16_t op = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
      EXPECT_EQ(2u, op);
      Entry e;
      std::memcpy(&e.width, p + at + 3, 4);
      std::memcpy(&e.count, p + at + 7, 4);
      std::memcpy(&e.address, p + at + 11, 8);
      std::memcpy(&e.value, p + at + 19, 4);
      entries.push_back(e);
      at += p[at + 2];
    }
    return entries;
  }

  std::unique_ptr<sim::Board> board_;
  FLASH_CANDIDATE candidate_{};
  uint8_t access_[48]{};
  FLASH_DEVICE_DESCRIPTOR descriptor_{};
};

TEST_F(SpiSetup, ProgramsOpcodesAndVsccIdentifiesAndRecordsSixRegisters) {
  sim::BoardOptions options;
  options.lpc.bios_cntl = 0x0D;  // SRC 11 and BIOSWE
  Boot(options);
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
  // 9F 20 03 02 goes out as 9F 20 03 00.
  EXPECT_EQ(0x0003209Fu, Reg32(0x98));
  EXPECT_EQ(0x01D80B02u, Reg32(0x9C));
  EXPECT_EQ(0x7B2C5006u, Reg32(0x94));  // OPTYPE:PREOP
  // EO 0x20, BES 4 KiB, WEWS from the 0x06 prefix.
  EXPECT_EQ(0x2011u, Reg32(0xC4) & 0xFFFF);
  EXPECT_EQ(0x2011u, Reg32(0xC8) & 0xFFFF);
  EXPECT_EQ(0x01, board_->Lpc().ReadConfig(0xDC, 1));  // SRC cleared, the rest kept

  // The latch read, the identification, the latch cleared again.
  const auto &cycles = board_->Spi().Cycles();
  ASSERT_EQ(3u, cycles.size());
  EXPECT_EQ(0x05, cycles[0].opcode);
  EXPECT_EQ(1u, cycles[0].bytes);
  EXPECT_FALSE(cycles[1].hardware);
  EXPECT_EQ(0x9F, cycles[1].opcode);
  EXPECT_EQ(3u, cycles[1].bytes);  // IdLength 3: DBC 2
  EXPECT_EQ(0x04, cycles[2].opcode);
  EXPECT_EQ(0u, cycles[2].bytes);

  const std::vector<Entry> entries = Entries();
  ASSERT_EQ(6u, entries.size());
  const uint64_t addresses[6] = {0xFED1F890, 0xFED1F894, 0xFED1F898, 0xFED1F89C, 0xFED1F8C4, 0xFED1F8C8};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(2u, entries[i].width) << i;
    EXPECT_EQ(1u, entries[i].count) << i;
    EXPECT_EQ(addresses[i], entries[i].address) << i;
    EXPECT_EQ(Reg32(static_cast<uint32_t>(addresses[i] - kSpi)), entries[i].value) << i;
  }
  EXPECT_EQ(0x7B2C5006u, entries[1].value);
  EXPECT_EQ(0x0003209Fu, entries[2].value);
  EXPECT_EQ(0x01D80B02u, entries[3].value);
  // The last cycle's SSFC (the write disable: COP 3, no data; SCGO cleared itself) over a clear SSFS.
  EXPECT_EQ(0x00003000u, entries[0].value & 0x00FFFFFF);
}

TEST_F(SpiSetup, IdentificationComparesTheLengthOfBytesWithTheRestZero) {
  Boot();
  // Three JEDEC bytes; a fourth byte in DeviceId cannot match.
  EXPECT_EQ(EFI_UNSUPPORTED, SpiControllerSetup(Describe(0xFF1740EF)));
  EXPECT_TRUE(Entries().empty());  // nothing after a failed identification
  // Two bytes asked for: the third stays zero.
  EXPECT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x000040EF, 2)));
  const auto &cycles = board_->Spi().Cycles();
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(0x9F, cycles[cycles.size() - 2].opcode);
  EXPECT_EQ(2u, cycles[cycles.size() - 2].bytes);
  // IdLength 0 is refused before any cycle.
  const size_t before = board_->Spi().Cycles().size();
  EXPECT_EQ(EFI_UNSUPPORTED, SpiControllerSetup(Describe(0x001740EF, 0)));
  EXPECT_EQ(before, board_->Spi().Cycles().size());
}

TEST_F(SpiSetup, AnyIdStartsNoCycleAndTakesTheSizeFromTheDescriptor) {
  Boot();
  FLASH_DEVICE_DESCRIPTOR *d = Describe(FLASH_ID_ANY, 3, 0x100);
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(d));
  EXPECT_TRUE(board_->Spi().Cycles().empty());
  FLASH_SPI_SUBRECORD sub;
  std::memcpy(&sub, d->SubRecord, sizeof(sub));
  EXPECT_EQ(0x800000u, sub.DeviceSize);
  EXPECT_EQ(7u, +d->SizeCode);
  EXPECT_EQ(128u, +d->BlockCount);  // 8 MiB in 64 KiB blocks
  EXPECT_EQ(0x800000u, mSpiLayout.TotalSize);
  // The copy is taken before the densities are decoded: the record's own size.
  EXPECT_EQ(0x8000000u, mSpiLayout.SubRecordCopy.DeviceSize);
  EXPECT_EQ(0, std::memcmp(mSpiLayout.SubRecordCopy.OpcodeMenu, sub.OpcodeMenu, 8));
  EXPECT_EQ(6u, Entries().size());

  // Without a block size there is no division and no block count.
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(FLASH_ID_ANY, 3, 0)));
  EXPECT_EQ(0u, +descriptor_.BlockCount);
}

struct DensityCase {
  const char *what;
  uint8_t components, density0, density1;
  uint32_t total;
  EFI_STATUS status;
};
class SpiDensity : public SpiSetup, public ::testing::WithParamInterface<DensityCase> {};

TEST_P(SpiDensity, FromTheComponentSection) {
  sim::BoardOptions options;
  options.spi.parts = {"W25Q32", "W25Q32"};
  options.spi.layout.components = GetParam().components;
  options.spi.layout.density0 = GetParam().density0;
  options.spi.layout.density1 = GetParam().density1;
  options.spi.layout_as_given = true;
  Boot(options);
  UINT8 count = 0;
  ASSERT_EQ(EFI_SUCCESS, SpiGetComponentCount(&count));
  EXPECT_EQ(GetParam().components, count);
  FLASH_DEVICE_DESCRIPTOR *d = Describe(0x001640EF);
  mSpiLayout.TotalSize = 0x5A5A;
  EXPECT_EQ(GetParam().status, SpiDecodeDensity(count, d, static_cast<FLASH_SPI_SUBRECORD *>(d->SubRecord)))
      << GetParam().what;
  EXPECT_EQ(GetParam().total, mSpiLayout.TotalSize) << GetParam().what;
}
INSTANTIATE_TEST_SUITE_P(Cases, SpiDensity,
                         ::testing::Values(DensityCase{"0x33, one component", 1, 3, 3, 0x400000, EFI_SUCCESS},
                                           DensityCase{"0x33, two components", 2, 3, 3, 0x800000, EFI_SUCCESS},
                                           DensityCase{"nibble 8", 1, 8, 0, 0, EFI_DEVICE_ERROR},
                                           DensityCase{"nibble 15 in component 2", 2, 3, 15, 0x400000,
                                                       EFI_DEVICE_ERROR}));

TEST_F(SpiSetup, RangesFromBfprWithAValidDescriptor) {
  sim::BoardOptions options;
  options.spi.layout.flmstr1 = 0x000B0000;  // no write access bits 27:24
  Boot(options);
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
  EXPECT_TRUE(mSpiLayout.DescriptorMode);
  EXPECT_EQ(0x200000u, mSpiLayout.RangeABase);
  EXPECT_EQ(0x7FFFFFu, mSpiLayout.RangeALimit);
  EXPECT_EQ(0x200000u, mSpiLayout.RangeBBase);
  EXPECT_EQ(0x7FFFFFu, mSpiLayout.RangeBLimit);

  // With write access in FLMSTR1 bits 27:24, range A keeps the whole part.
  options.spi.layout.flmstr1 = 0x0A0B0000;
  Boot(options);
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
  EXPECT_EQ(0u, mSpiLayout.RangeABase);
  EXPECT_EQ(0x7FFFFFu, mSpiLayout.RangeALimit);
  EXPECT_EQ(0x200000u, mSpiLayout.RangeBBase);
}

TEST_F(SpiSetup, WithoutADescriptorTheRangesSpanTotalSizeMinusOne) {
  sim::BoardOptions options;
  options.spi.descriptor = false;
  Boot(options);
  UINT8 count = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, SpiGetComponentCount(&count));
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
  EXPECT_FALSE(mSpiLayout.DescriptorMode);
  EXPECT_EQ(0u, mSpiLayout.TotalSize);
  EXPECT_EQ(0u, mSpiLayout.RangeABase);
  EXPECT_EQ(0xFFFFFFFFu, mSpiLayout.RangeALimit);
  EXPECT_EQ(0xFFFFFFFFu, mSpiLayout.RangeBLimit);
}

// BIOS_CNTL's SRC (bits 3:2) goes to 00, reads cached without prefetching,
// from whatever the platform left (01 no cache, 10 prefetching, 11 the
// reserved value); BIOSWE, BLE, TSS and SMM_BWP stay as they were.
TEST_F(SpiSetup, BiosControlReadsCachedWithoutPrefetching) {
  const uint8_t before[] = {0x00, 0x05, 0x08, 0x0C, 0x2E};
  for (uint8_t value : before) {
    sim::BoardOptions options;
    options.lpc.bios_cntl = value;
    Boot(options);
    ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
    EXPECT_EQ(value & 0xF3, board_->Lpc().ReadConfig(0xDC, 1)) << "BIOS_CNTL was 0x" << std::hex << +value;
  }
}

// With RCBA not decoding there is no SPI block: the set-up touches nothing,
// starts no cycle, records no entry and fails, also for a part that needs no
// identification; no runtime mapping is asked for. A write where nothing
// decodes would be recorded as a fault, which the fixture's tear-down
// refuses.
struct NoBlockCase {
  const char *what;
  uint32_t rcba;
  uint32_t device_id;
};
class SpiNoBlock : public SpiSetup, public ::testing::WithParamInterface<NoBlockCase> {};

TEST_P(SpiNoBlock, TouchesNothingAndFails) {
  sim::BoardOptions options;
  options.lpc.rcba = GetParam().rcba;
  Boot(options);
  mSpiBase = (GetParam().rcba & ~1u) + 0x3800u;  // as SpiAccessInit computes it
  ASSERT_EQ(EFI_SUCCESS, DxeServicesInit(nullptr, nullptr));
  board_->Machine().EnableLog(true);
  EXPECT_EQ(EFI_NOT_FOUND, SpiControllerSetup(Describe(GetParam().device_id))) << GetParam().what;
  EXPECT_EQ(EFI_NOT_FOUND, SpiRuntimeSetup()) << GetParam().what;
  EXPECT_EQ(0u, board_->Fw().Count("DS.SetMemorySpaceAttributes")) << GetParam().what;
  EXPECT_TRUE(Entries().empty()) << GetParam().what;
  EXPECT_TRUE(board_->Spi().Cycles().empty()) << GetParam().what;
  EXPECT_TRUE(board_->Machine().Unclaimed().empty()) << GetParam().what;
  // Only the LPC bridge was read: RCBA, twice.
  for (const auto &a : board_->Machine().Log()) {
    EXPECT_EQ(sim::BusAccess::MmioRead, a.kind) << GetParam().what;
    EXPECT_EQ(PCI_EXPRESS_BASE_ADDRESS + 0xF80F0, a.address) << GetParam().what;
  }
}
INSTANTIATE_TEST_SUITE_P(Rcba, SpiNoBlock,
                         ::testing::Values(NoBlockCase{"decode bit clear", 0xFED1C000, 0x001740EF},
                                           NoBlockCase{"decode bit clear, any part", 0xFED1C000, FLASH_ID_ANY},
                                           NoBlockCase{"RCBA 0", 0x00000000, 0x001740EF},
                                           NoBlockCase{"RCBA 0, any part", 0x00000000, FLASH_ID_ANY},
                                           NoBlockCase{"base 0 with decode on", 0x00000001, FLASH_ID_ANY}));

// A candidate that fails leaves the controller as the platform had it, so
// the platform's own flash access does not go on with a wrong part's erase
// opcode and sizes.
struct RestoreCase {
  const char *what;
  uint32_t device_id;
  uint8_t id_length;
  sim::SpiController::Fault fault;
  bool part_answers;
  EFI_STATUS status;
};
class SpiRestore : public SpiSetup, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SpiRestore, AFailedCandidatePutsTheRegistersBack) {
  sim::BoardOptions options;
  options.spi.fault = GetParam().fault;
  options.spi.parts_answer = GetParam().part_answers;
  Boot(options);
  board_->Machine().SetPauseNs(100'000);
  ProgramAsPlatform();
  EXPECT_EQ(GetParam().status, SpiControllerSetup(Describe(GetParam().device_id, GetParam().id_length)))
      << GetParam().what;
  ExpectAsPlatform(GetParam().what);
  EXPECT_TRUE(Entries().empty());
}
INSTANTIATE_TEST_SUITE_P(
    Failures, SpiRestore,
    ::testing::Values(
        RestoreCase{"identification differs", 0x001720C2, 3, sim::SpiController::Fault::None, true, EFI_UNSUPPORTED},
        RestoreCase{"IdLength 0", 0x001740EF, 0, sim::SpiController::Fault::None, true, EFI_UNSUPPORTED},
        RestoreCase{"every cycle fails", 0x001740EF, 3, sim::SpiController::Fault::ErrorEveryCycle, true,
                    EFI_UNSUPPORTED},
        RestoreCase{"cycle never ends", 0x001740EF, 3, sim::SpiController::Fault::CycleNeverEnds, true, EFI_TIMEOUT},
        RestoreCase{"part silent: the atomic cycle never ends", 0x001740EF, 3, sim::SpiController::Fault::None, false,
                    EFI_TIMEOUT}));

// The atomic identification sends the write-enable prefix; the part's latch
// is left as it was found: cleared again when it was clear, left set (no
// write disable) when something before the driver had set it.
struct LatchCase {
  const char *what;
  bool set_before;
  uint32_t device_id;
  EFI_STATUS status;
};
class SpiPartLatch : public SpiSetup, public ::testing::WithParamInterface<LatchCase> {};

TEST_P(SpiPartLatch, IdentificationLeavesTheWriteEnableLatchAsFound) {
  Boot();
  if (GetParam().set_before) {
    board_->SpiPart(0)->Transfer(board_->Machine().NowNs(), 0x06, false, 0, {}, 0);
  }
  ASSERT_EQ(GetParam().set_before, Latch());
  EXPECT_EQ(GetParam().status, SpiControllerSetup(Describe(GetParam().device_id))) << GetParam().what;
  EXPECT_EQ(GetParam().set_before, Latch()) << GetParam().what;
  size_t disables = 0;
  for (const auto &c : board_->Spi().Cycles()) disables += c.opcode == 0x04 ? 1 : 0;
  EXPECT_EQ(GetParam().set_before ? 0u : 1u, disables) << GetParam().what;
  // The scratch slot is back to 0 and OPTYPE to the record's.
  EXPECT_EQ(0u, Reg32(0x98) >> 24) << GetParam().what;
}
INSTANTIATE_TEST_SUITE_P(States, SpiPartLatch,
                         ::testing::Values(LatchCase{"clear, part found", false, 0x001740EF, EFI_SUCCESS},
                                           LatchCase{"clear, part differs", false, 0x001720C2, EFI_UNSUPPORTED},
                                           LatchCase{"set, part found", true, 0x001740EF, EFI_SUCCESS}));

// A locked-down controller keeps the platform's menu: the driver sends
// nothing through the scratch slot, whose locked opcode could be an erase.
TEST_F(SpiSetup, ALockedMenuGetsNoScratchCycle) {
  Boot();
  board_->Spi().Write(0x98, 4, 0xD8000B9F);  // slot 3: block erase
  board_->Spi().Write(0x94, 4, 0x00C05006);  // slot 3 written with an address
  board_->Spi().Write(0x05, 1, 0x80);        // FLOCKDN
  board_->SpiPart(0)->Transfer(board_->Machine().NowNs(), 0x06, false, 0, {}, 0);
  board_->SpiPart(0)->Array()[0x200000] = 0x12;
  SpiControllerSetup(Describe(0x001740EF));
  for (const auto &c : board_->Spi().Cycles()) EXPECT_NE(0xD8, c.opcode);
  EXPECT_EQ(0x12, board_->SpiPart(0)->Array()[0x200000]);
}

// Every register of the set-up is reached with the width the datasheet
// gives it, HSFS as the dword for FDV; the boot script reads the dwords at
// 0x90 and 0x94 whole.
TEST_F(SpiSetup, EveryRegisterWithItsWidth) {
  Boot();
  board_->Machine().EnableLog(true);
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
  const std::map<uint64_t, std::set<uint32_t>> widths = {
      {kSpi + 0x00, {4}},
      {kSpi + 0x04, {4}},
      {kSpi + 0x08, {4}},
      {kSpi + 0x10, {4}},
      {kSpi + 0x90, {1, 4}},
      {kSpi + 0x91, {2}},
      {kSpi + 0x94, {2, 4}},
      {kSpi + 0x96, {2}},
      {kSpi + 0x98, {4}},
      {kSpi + 0x9C, {4}},
      {kSpi + 0xB0, {4}},
      {kSpi + 0xB4, {4}},
      {kSpi + 0xC4, {4}},
      {kSpi + 0xC8, {4}},
      {PCI_EXPRESS_BASE_ADDRESS + 0xF80F0, {4}},  // RCBA
      {PCI_EXPRESS_BASE_ADDRESS + 0xF80DC, {1}},  // BIOS_CNTL
  };
  size_t hsfs = 0;
  for (const auto &a : board_->Machine().Log()) {
    auto it = widths.find(a.address);
    ASSERT_NE(widths.end(), it) << "access at 0x" << std::hex << a.address;
    EXPECT_EQ(1u, it->second.count(a.width)) << "0x" << std::hex << a.address << " with " << a.width << " bytes";
    hsfs += a.address == kSpi + 0x04 ? 1 : 0;
  }
  EXPECT_EQ(2u, hsfs);  // the component count's and the ranges' FDV tests
}

// The SPI waits' bound: 10 ms at the published TSC frequency, kept between
// 2^20 ticks and the poll budget; 2^25 ticks without a published one. A
// stuck controller then costs that bound once.
struct BudgetCase {
  const char *what;
  bool published;
  uint64_t hz;
  uint64_t ticks;
};
class SpiBudget : public SpiSetup, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(SpiBudget, FromThePublishedFrequency) {
  sim::BoardOptions options;
  options.spi.fault = sim::SpiController::Fault::NeverIdle;
  Boot(options);
  static UINT64 hz;
  hz = GetParam().hz;
  EFI_GUID guid = TSC_FREQUENCY_TABLE_GUID;
  if (GetParam().published) {
    ASSERT_EQ(EFI_SUCCESS, board_->Bs()->InstallConfigurationTable(&guid, &hz));
  }
  EXPECT_EQ(GetParam().ticks, SpiWaitBudget()) << GetParam().what;
  board_->Machine().SetPauseNs(10'000);
  const uint64_t start = board_->Machine().NowNs();
  EXPECT_EQ(EFI_TIMEOUT, SpiWaitIdleAndClear(FALSE));
  const uint64_t spent = board_->Machine().NowNs() - start;
  const uint64_t bound = GetParam().ticks / 2;  // ns at the board's 2 GHz
  EXPECT_GE(spent, bound) << GetParam().what;
  EXPECT_LT(spent, bound + 30'000) << GetParam().what;
  if (GetParam().published) {
    ASSERT_EQ(EFI_SUCCESS, board_->Bs()->InstallConfigurationTable(&guid, nullptr));
  }
}
INSTANTIATE_TEST_SUITE_P(Frequencies, SpiBudget,
                         ::testing::Values(BudgetCase{"none published", false, 0, 1ull << 25},
                                           BudgetCase{"2 GHz", true, 2'000'000'000, 20'000'000},
                                           BudgetCase{"0.5 GHz", true, 500'000'000, 5'000'000},
                                           BudgetCase{"a published 1 kHz", true, 1'000, 1ull << 20},
                                           BudgetCase{"a published 0", true, 0, 1ull << 20},
                                           BudgetCase{"a published 2^50 Hz", true, 1ull << 50, 1ull << 32}));

TEST_F(SpiSetup, AfterExitBootServicesBiosControlIsLeftAlone) {
  sim::BoardOptions options;
  options.lpc.bios_cntl = 0x0C;
  Boot(options);
  mAfterExitBootServices = TRUE;
  ASSERT_EQ(EFI_SUCCESS, SpiControllerSetup(Describe(0x001740EF)));
  EXPECT_EQ(0x0Cu, board_->Lpc().ReadConfig(0xDC, 1));
}

struct StuckCase {
  const char *what;
  sim::SpiController::Fault fault;
  EFI_STATUS status;
  size_t cycles;
};
class SpiStuck : public SpiSetup, public ::testing::WithParamInterface<StuckCase> {};

// A controller that never finishes costs one SPI bound (here, with no TSC
// frequency published, 2^25 TSC ticks: 16.8 ms at the board's 2 GHz) and
// starts nothing more; a later candidate of the same load does not wait on it
// again. One that fails every cycle ends in a plain mismatch.
TEST_P(SpiStuck, WaitsAreBoundedAndNothingFurtherIsStarted) {
  sim::BoardOptions options;
  options.spi.fault = GetParam().fault;
  Boot(options);
  board_->Machine().SetPauseNs(100'000);
  const uint64_t start = board_->Machine().NowNs();
  EXPECT_EQ(GetParam().status, SpiControllerSetup(Describe(0x001740EF))) << GetParam().what;
  const uint64_t spent = board_->Machine().NowNs() - start;
  EXPECT_EQ(GetParam().cycles, board_->Spi().Cycles().size()) << GetParam().what;
  EXPECT_TRUE(Entries().empty());
  if (GetParam().status == EFI_TIMEOUT) {
    EXPECT_GE(spent, 16'777'216ull) << GetParam().what;  // 2^25 ticks at 2 GHz
    EXPECT_LT(spent, 17'200'000ull) << GetParam().what;
    // The next candidate gives up at once.
    const uint64_t again = board_->Machine().NowNs();
    EXPECT_EQ(EFI_TIMEOUT, SpiControllerSetup(Describe(0x001720C2))) << GetParam().what;
    EXPECT_LT(board_->Machine().NowNs() - again, 1'000'000ull) << GetParam().what;
    EXPECT_EQ(GetParam().cycles, board_->Spi().Cycles().size()) << GetParam().what;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Faults, SpiStuck,
    ::testing::Values(StuckCase{"never idle", sim::SpiController::Fault::NeverIdle, EFI_TIMEOUT, 0},
                      StuckCase{"cycle never ends", sim::SpiController::Fault::CycleNeverEnds, EFI_TIMEOUT, 1},
                      StuckCase{"error on every cycle", sim::SpiController::Fault::ErrorEveryCycle, EFI_UNSUPPORTED,
                                3}));

// The cycle steps on their own, both sequencers: stale status from an earlier
// cycle is cleared before a start, and a failed cycle ends its wait at once
// with EFI_DEVICE_ERROR.
class SpiCycle : public SpiSetup, public ::testing::WithParamInterface<bool> {};

TEST_P(SpiCycle, StaleStatusIsClearedBeforeAStart) {
  const bool hardware = GetParam();
  Boot();
  // Another agent ran a cycle and left its status bits set.
  if (hardware) {
    board_->Spi().Write(sim::SpiController::HSFC, 2, 0x0001);  // FGO, a read
  } else {
    board_->Spi().Write(sim::SpiController::SSFC, 2, 0x0002);  // SCGO, opcode 0
  }
  board_->Machine().AdvanceNs(1'000'000);
  const uint32_t status_reg = hardware ? sim::SpiController::HSFS : sim::SpiController::SSFS;
  const uint32_t w1c = hardware ? 0x07 : 0x1C;
  ASSERT_NE(0u, board_->Spi().Read(status_reg, 1) & w1c);

  EXPECT_EQ(EFI_SUCCESS, SpiWaitIdleAndClear(hardware ? TRUE : FALSE));
  EXPECT_EQ(0u, board_->Spi().Read(status_reg, 1) & w1c);
}

TEST_P(SpiCycle, AFailedCycleEndsItsWaitAsADeviceError) {
  const bool hardware = GetParam();
  sim::BoardOptions options;
  options.spi.fault = sim::SpiController::Fault::ErrorEveryCycle;
  Boot(options);
  board_->Machine().SetPauseNs(100'000);
  const uint64_t start = board_->Machine().NowNs();
  EXPECT_EQ(EFI_DEVICE_ERROR, SpiStartCycle(hardware ? TRUE : FALSE, 0, 3, 0, FALSE, FALSE, TRUE));
  // Far below the 2.15 s poll budget: the error itself ended the wait.
  EXPECT_LT(board_->Machine().NowNs() - start, 100'000'000ull);
  ASSERT_EQ(1u, board_->Spi().Cycles().size());
  EXPECT_TRUE(board_->Spi().Cycles()[0].error);
}
INSTANTIATE_TEST_SUITE_P(Sequencers, SpiCycle, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "hardware" : "software"; });

}  // namespace

// Each of the four waits with the controller stuck, for both sequencing
// kinds: a cycle start that never sees SCIP clear, and one whose cycle never
// reports done, each give up after the SPI bound with EFI_TIMEOUT.
struct WaitCase {
  const char *what;
  BOOLEAN hardware;
  sim::SpiController::Fault fault;
  size_t cycles;  // cycles the controller saw start
};
class SpiWaitBound : public SpiSetup, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(SpiWaitBound, GivesUpAtTheBudgetWithATimeout) {
  sim::BoardOptions options;
  options.spi.fault = GetParam().fault;
  Boot(options);
  board_->Machine().SetPauseNs(100'000);
  const uint64_t start = board_->Machine().NowNs();
  EXPECT_EQ(EFI_TIMEOUT, SpiStartCycle(GetParam().hardware, 0, 3, 0, FALSE, FALSE, TRUE)) << GetParam().what;
  const uint64_t spent = board_->Machine().NowNs() - start;
  EXPECT_EQ(GetParam().cycles, board_->Spi().Cycles().size()) << GetParam().what;
  // 2^25 ticks at 2 GHz (no TSC frequency published), and at most a few
  // pauses of 100 us more.
  EXPECT_GE(spent, 16'777'216ull) << GetParam().what;
  EXPECT_LT(spent, 17'200'000ull) << GetParam().what;
  EXPECT_TRUE(mSpiTimedOut);
}
INSTANTIATE_TEST_SUITE_P(
    Waits, SpiWaitBound,
    ::testing::Values(WaitCase{"HSFS SCIP never clears", TRUE, sim::SpiController::Fault::NeverIdle, 0},
                      WaitCase{"HSFS FDONE never sets", TRUE, sim::SpiController::Fault::CycleNeverEnds, 1},
                      WaitCase{"SSFS SCIP never clears", FALSE, sim::SpiController::Fault::NeverIdle, 0},
                      WaitCase{"SSFS CDS never sets", FALSE, sim::SpiController::Fault::CycleNeverEnds, 1}),
    [](const auto &Info) {
      std::string Name = Info.param.what;
      for (char &C : Name) C = C == ' ' ? '_' : C;
      return Name;
    });
