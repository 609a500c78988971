// The SPI controller model with its flash parts: hardware and software
// sequenced cycles, their status bits, refused and failing cycles, the
// descriptor words, and the controller's faults.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform_access.h"
#include "sim/devices/flash_descriptor.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/spi_flash.h"
#include "sim/devices/sim_bus.h"

namespace {

constexpr uint64_t kSpi = 0xFED1F800;  // RCBA 0xFED1C000 + 0x3800

struct Fitting {
  std::vector<const char *> parts = {"W25Q64"};
  bool descriptor = true;
  sim::SpiController::Fault fault = sim::SpiController::Fault::None;
};

class Spi : public ::testing::Test {
 protected:
  void Build(const Fitting &setup = {}) {
    for (const char *name : setup.parts) {
      parts_.push_back(std::make_shared<sim::SpiFlashPart>(*sim::FindSpiPart(name)));
    }
    if (setup.descriptor) {
      sim::FlashDescriptorLayout layout;
      layout.components = static_cast<uint8_t>(parts_.size());
      layout.density0 = sim::DensityCode(parts_[0]->Info().density);
      layout.density1 = parts_.size() > 1 ? sim::DensityCode(parts_[1]->Info().density) : 0;
      layout.regions[1] = {0x200000, 0x7FFFFF};  // BIOS
      layout.regions[2] = {0x001000, 0x1FFFFF};  // ME: the host may neither read nor write it
      const auto bytes = sim::BuildFlashDescriptor(layout);
      std::copy(bytes.begin(), bytes.end(), parts_[0]->Array().begin());
    }
    spi_ = std::make_shared<sim::SpiController>(bus_, parts_);
    spi_->SetFault(setup.fault);
    ASSERT_NE(bus_.MapMmio(kSpi, sim::SpiController::kSize, spi_), sim::kNoRegion);
  }

  void SetUpJedecRead() {
    MemWrite32(kSpi + 0x98, 0x0003209F);  // OPMENU: 9F JEDEC id, 20 erase, 03 read
    MemWrite16(kSpi + 0x96, 0x0020);      // OPTYPE: 0 read no address, 1 write no address, 2 read with address
    MemWrite16(kSpi + 0x94, 0x5006);      // PREOP: 06 write enable, 50 enable status write
    MemWrite32(kSpi + 0x10, 0);
  }
  // COP, DBC, DS, ACS and SCGO in one 16-bit write at the odd offset.
  void StartSoftware(uint8_t cop, uint8_t dbc, bool atomic) {
    MemWrite16(kSpi + 0x91, static_cast<UINT16>(0x4000 | dbc << 8 | cop << 4 | (atomic ? 0x4 : 0) | 0x2));
  }
  void StartHardware(uint32_t address, uint8_t fdbc, uint8_t fcycle) {
    MemWrite32(kSpi + 0x08, address);
    MemWrite16(kSpi + 0x06, static_cast<UINT16>(fdbc << 8 | fcycle << 1 | 1));
  }
  uint8_t Ssfs() { return MemRead8(kSpi + 0x90); }
  uint16_t Hsfs() { return MemRead16(kSpi + 0x04); }

  sim::Bus bus_;
  std::vector<std::shared_ptr<sim::SpiFlashPart>> parts_;
  std::shared_ptr<sim::SpiController> spi_;
};

TEST_F(Spi, SoftwareCycleReadsTheJedecIdentification) {
  Build();
  SetUpJedecRead();
  StartSoftware(0, 2, true);
  EXPECT_EQ(Ssfs() & 0x1D, 0x01);              // SCIP, no CDS yet
  EXPECT_EQ(MemRead16(kSpi + 0x91) & 0x2, 0);  // SCGO clears itself
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, 0x04);                  // CDS, SCIP clear
  EXPECT_EQ(MemRead32(kSpi + 0x10), 0x001740EFu);  // EF 40 17, fourth byte untouched
  MemWrite8(kSpi + 0x90, 0x1C);                    // CDS, FCERR and AEL are write-one-to-clear
  EXPECT_EQ(Ssfs(), 0x00);
  ASSERT_EQ(spi_->Cycles().size(), 1u);
  EXPECT_EQ(spi_->Cycles()[0].opcode, 0x9F);
  EXPECT_FALSE(spi_->Cycles()[0].error);
}

TEST_F(Spi, SsfcIsSixteenBitsAtAnOddOffsetInsideTheStatusDword) {
  Build();
  MemWrite16(kSpi + 0x91, 0x8230);  // SME, DBC 2, COP 3, no SCGO
  EXPECT_EQ(MemRead32(kSpi + 0x90), 0x00823000u);
  MemWrite32(kSpi + 0x90, 0x00017000);  // a dword write, as the resume replay does: SCF 1, COP 7
  EXPECT_EQ(MemRead32(kSpi + 0x90), 0x00017000u);
  EXPECT_TRUE(spi_->Cycles().empty());
}

struct IdCase {
  const char *part;
  uint32_t fdata0;
};

class SpiParts : public Spi, public ::testing::WithParamInterface<IdCase> {};

TEST_P(SpiParts, EachPartAnswersItsOwnIdentification) {
  Build({{GetParam().part}, true, sim::SpiController::Fault::None});
  SetUpJedecRead();
  StartSoftware(0, 2, false);
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(MemRead32(kSpi + 0x10), GetParam().fdata0);
}

INSTANTIATE_TEST_SUITE_P(Table, SpiParts,
                         ::testing::Values(IdCase{"W25Q64", 0x001740EF}, IdCase{"MX25L6406E", 0x001720C2},
                                           IdCase{"SST25VF016B", 0x004125BF}, IdCase{"N25Q064", 0x0017BA20}),
                         [](const auto &info) { return std::string(info.param.part); });

TEST_F(Spi, HardwareCyclesReadWriteAndErase) {
  Build();
  auto &array = parts_[0]->Array();
  array[0x200010] = 0xDE;
  array[0x200011] = 0xAD;
  array[0x200012] = 0xBE;
  array[0x200013] = 0xEF;
  StartHardware(0x200010, 3, 0);             // read 4 bytes
  EXPECT_EQ(Hsfs() & 0x27, 0x20);            // SCIP
  EXPECT_EQ(MemRead16(kSpi + 0x06) & 1, 0);  // FGO clears itself
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Hsfs() & 0x27, 0x01);  // FDONE
  EXPECT_EQ(MemRead32(kSpi + 0x10), 0xEFBEADDEu);
  MemWrite16(kSpi + 0x04, Hsfs() | 0x7);  // FDONE, FCERR and AEL are write-one-to-clear
  EXPECT_EQ(Hsfs() & 0x7, 0);

  MemWrite32(kSpi + 0x10, 0x0F0F0F0F);
  StartHardware(0x200010, 3, 2);  // write: programming only clears bits
  bus_.AdvanceNs(10'000'000);
  EXPECT_EQ(Hsfs() & 0x27, 0x01);
  EXPECT_EQ(array[0x200010], 0x0E);
  EXPECT_EQ(array[0x200013], 0x0F);
  MemWrite16(kSpi + 0x04, 0x7);
  StartHardware(0x200000, 0, 3);  // erase the 4 KiB block
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Hsfs() & 0x20, 0x20);  // an erase takes tens of milliseconds
  bus_.AdvanceNs(100'000'000);
  EXPECT_EQ(Hsfs() & 0x27, 0x01);
  EXPECT_EQ(array[0x200010], 0xFF);
}

struct RefusedCase {
  const char *name;
  bool hardware;
  uint32_t address;
  uint8_t count;   // FDBC / DBC
  uint8_t select;  // FCYCLE / COP
  uint8_t status;  // FCERR|AEL bits of HSFS (1, 2) or SSFS (3, 4)
};

class SpiRefused : public Spi, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SpiRefused, BadCycleEndsWithErrorAndNeverRuns) {
  const RefusedCase &c = GetParam();
  Build();
  SetUpJedecRead();
  if (c.hardware) {
    StartHardware(c.address, c.count, c.select);
    EXPECT_EQ(Hsfs() & 0x27, c.status);  // no SCIP, no FDONE
  } else {
    MemWrite32(kSpi + 0x08, c.address);
    StartSoftware(c.select, c.count, false);
    EXPECT_EQ(Ssfs() & 0x1D, c.status);
  }
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(c.hardware ? Hsfs() & 0x27 : Ssfs() & 0x1D, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiRefused,
                         ::testing::Values(RefusedCase{"ReservedCycle", true, 0x200000, 3, 1, 0x02},
                                           RefusedCase{"PastTheFlash", true, 0x7FFFFE, 3, 0, 0x02},
                                           RefusedCase{"HardwareReadOfMeRegion", true, 0x001000, 3, 0, 0x06},
                                           RefusedCase{"HardwareWriteOfDescriptor", true, 0x000000, 3, 2, 0x06},
                                           RefusedCase{"SoftwareReadOfMeRegion", false, 0x001000, 3, 2, 0x18},
                                           RefusedCase{"SoftwareReadPastTheFlash", false, 0x800000, 0, 2, 0x08}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Spi, StartingWhileACycleRunsIsRefused) {
  Build();
  SetUpJedecRead();
  StartSoftware(0, 2, false);
  StartHardware(0x200000, 3, 0);
  EXPECT_EQ(Hsfs() & 0x23, 0x02);  // FCERR for HSFC written while busy; nothing started
  bus_.AdvanceNs(1'000'000);
  // FADDR written under the running cycle sets its FCERR; the cycle still completes.
  EXPECT_EQ(Ssfs() & 0x1D, 0x0C);
  EXPECT_EQ(spi_->Cycles().size(), 1u);
}

TEST_F(Spi, WithoutADescriptorHardwareSequencingFails) {
  Build({{"W25Q64"}, false, sim::SpiController::Fault::None});
  EXPECT_EQ(MemRead32(kSpi + 0x04) & 0x4000, 0u);  // FDV clear
  StartHardware(0x1000, 3, 0);
  EXPECT_EQ(Hsfs() & 0x27, 0x02);
  SetUpJedecRead();
  StartSoftware(0, 2, false);  // software sequencing still works
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, 0x04);
  EXPECT_EQ(MemRead32(kSpi + 0x10), 0x001740EFu);
  EXPECT_EQ(MemRead32(kSpi + 0x00), 0u);  // BFPR
}

struct DescriptorCase {
  const char *name;
  std::vector<const char *> parts;
  uint32_t fdoc;
  uint32_t fdod;
};

class SpiDescriptor : public Spi, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(SpiDescriptor, FdodShowsTheWordFdocSelects) {
  Build({GetParam().parts, true, sim::SpiController::Fault::None});
  MemWrite32(kSpi + 0xB0, GetParam().fdoc);
  EXPECT_EQ(MemRead32(kSpi + 0xB4), GetParam().fdod);
}

INSTANTIATE_TEST_SUITE_P(
    Words, SpiDescriptor,
    ::testing::Values(DescriptorCase{"Signature", {"W25Q64"}, 0x0000, 0x0FF0A55A},
                      DescriptorCase{"Flmap0OneComponent", {"W25Q64"}, 0x0004, 0x04040003},
                      DescriptorCase{"Flmap0TwoComponents", {"W25Q64", "W25Q32"}, 0x0004, 0x04040103},
                      DescriptorCase{"FlcompOneComponent", {"W25Q64"}, 0x1000, 0x00000004},
                      DescriptorCase{"FlcompTwoComponents", {"W25Q64", "W25Q32"}, 0x1000, 0x00000034},
                      DescriptorCase{"BiosRegion", {"W25Q64"}, 0x2004, 0x07FF0200},
                      DescriptorCase{"Flmstr1", {"W25Q64"}, 0x3000, 0x0A0B0000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Spi, DescriptorModeRegisters) {
  Build();
  EXPECT_EQ(MemRead32(kSpi + 0x04) & 0x4000, 0x4000u);  // FDV in the 32-bit read of HSFS
  EXPECT_EQ(MemRead32(kSpi + 0x00), 0x07FF0200u);       // BFPR: BIOS region 0x200000-0x7FFFFF
  MemWrite32(kSpi + 0x00, 0);
  EXPECT_EQ(MemRead32(kSpi + 0x00), 0x07FF0200u);  // read-only
}

TEST_F(Spi, ProgrammedRegistersKeepWhatIsWrittenUntilLocked) {
  Build();
  MemWrite32(kSpi + 0xC4, 0x2005);
  MemWrite32(kSpi + 0xC8, 0x2011);
  MemWrite32(kSpi + 0x98, 0x0003209F);
  MemWrite32(kSpi + 0x94, 0x00205006);
  EXPECT_EQ(MemRead32(kSpi + 0xC4), 0x2005u);
  EXPECT_EQ(MemRead32(kSpi + 0xC8), 0x2011u);
  EXPECT_EQ(MemRead32(kSpi + 0x98), 0x0003209Fu);
  EXPECT_EQ(MemRead32(kSpi + 0x94), 0x00205006u);

  MemWrite16(kSpi + 0x04, 0x8000);  // FLOCKDN
  MemWrite32(kSpi + 0x98, 0);
  MemWrite16(kSpi + 0x04, 0x0000);
  EXPECT_EQ(MemRead32(kSpi + 0x98), 0x0003209Fu);
  EXPECT_EQ(Hsfs() & 0x8000, 0x8000);   // clears only at reset
  MemWrite32(kSpi + 0xC4, 0x00802005);  // VCL locks both VSCC registers
  MemWrite32(kSpi + 0xC8, 0);
  EXPECT_EQ(MemRead32(kSpi + 0xC8), 0x2011u);
}

TEST_F(Spi, PartThatDoesNotAnswerReadsAllOnes) {
  Build();
  parts_[0]->SetAnswering(false);
  SetUpJedecRead();
  StartSoftware(0, 2, false);
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, 0x04);  // the controller cannot tell
  EXPECT_EQ(MemRead32(kSpi + 0x10), 0x00FFFFFFu);
}

TEST_F(Spi, NeverIdleControllerRefusesEveryCycle) {
  Build({{"W25Q64"}, true, sim::SpiController::Fault::NeverIdle});
  EXPECT_EQ(Hsfs() & 0x20, 0x20);
  EXPECT_EQ(Ssfs() & 0x01, 0x01);
  bus_.AdvanceNs(1'000'000'000);
  EXPECT_EQ(Ssfs() & 0x01, 0x01);
  SetUpJedecRead();
  StartSoftware(0, 2, false);
  EXPECT_EQ(Ssfs() & 0x0D, 0x09);  // SCIP and FCERR
  EXPECT_TRUE(spi_->Cycles().empty());
}

TEST_F(Spi, CycleThatNeverEndsKeepsScip) {
  Build({{"W25Q64"}, true, sim::SpiController::Fault::CycleNeverEnds});
  SetUpJedecRead();
  StartSoftware(0, 2, false);
  bus_.AdvanceNs(10'000'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, 0x01);
  EXPECT_EQ(MemRead32(kSpi + 0x10), 0u);
}

TEST_F(Spi, ErrorOnEveryCycle) {
  Build({{"W25Q64"}, true, sim::SpiController::Fault::ErrorEveryCycle});
  SetUpJedecRead();
  StartSoftware(0, 2, true);
  EXPECT_EQ(Ssfs() & 0x01, 0x01);  // it runs its time first
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, 0x08);  // FCERR, no CDS
  EXPECT_EQ(MemRead32(kSpi + 0x10), 0u);
  StartHardware(0x200000, 3, 0);
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Hsfs() & 0x27, 0x02);
}

// An atomic cycle sends the prefix, the opcode, then polls the part's status
// until it is not busy: a page program keeps SCIP set for the part's program
// time, and the latch its prefix set clears when the program completes.
TEST_F(Spi, AtomicCycleEndsOnlyOnceThePartIsNoLongerBusy) {
  Build();
  MemWrite32(kSpi + 0x98, 0x00000002);  // slot 0: page program
  MemWrite16(kSpi + 0x96, 0x0003);      // written with an address
  MemWrite16(kSpi + 0x94, 0x5006);
  MemWrite32(kSpi + 0x08, 0x200100);
  MemWrite32(kSpi + 0x10, 0x0000A55A);
  StartSoftware(0, 1, true);
  bus_.AdvanceNs(100'000);  // the bytes are out; the part programs for 0.7 ms
  EXPECT_EQ(Ssfs() & 0x1D, 0x01);
  EXPECT_TRUE(parts_[0]->WriteEnabled(bus_.NowNs()));
  bus_.AdvanceNs(sim::SpiFlashPart::kPageProgramNs);
  EXPECT_EQ(Ssfs() & 0x1D, 0x04);
  EXPECT_FALSE(parts_[0]->WriteEnabled(bus_.NowNs()));
  EXPECT_EQ(parts_[0]->Array()[0x200100], 0x5A);
  EXPECT_EQ(parts_[0]->Array()[0x200101], 0xA5);
}

// Nothing drives the data line: the poll reads 0xFF, busy for ever, so the
// cycle never ends and SCIP stays set until the controller is reset. A
// cycle without ACS ends as usual.
struct SilentCase {
  const char *name;
  bool part_fitted;
  bool atomic;
  uint8_t ssfs;  // SCIP, CDS, FCERR, AEL after 10 s
};
class SpiSilentPart : public Spi, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SpiSilentPart, AtomicCycleNeverEndsUntilReset) {
  const SilentCase &c = GetParam();
  if (c.part_fitted) {
    Build();
    parts_[0]->SetAnswering(false);
  } else {
    Build({{}, false, sim::SpiController::Fault::None});
  }
  SetUpJedecRead();
  StartSoftware(0, 2, c.atomic);
  bus_.AdvanceNs(10'000'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, c.ssfs);
  spi_->Reset();
  EXPECT_EQ(Ssfs() & 0x1D, 0x00);
}
INSTANTIATE_TEST_SUITE_P(Cases, SpiSilentPart,
                         ::testing::Values(SilentCase{"SilentPartAtomic", true, true, 0x01},
                                           SilentCase{"NoPartAtomic", false, true, 0x01},
                                           SilentCase{"SilentPartPlain", true, false, 0x04}),
                         [](const auto &info) { return std::string(info.param.name); });

// The identification streams from the first clock after the opcode: typed
// with an address phase (OPTYPE 10b), the three address bytes clock out the
// first three bytes of the id, and the data phase reads what follows.
struct TypedIdCase {
  const char *name;
  uint16_t optype;  // slot 0
  uint32_t fdata0;
};
class SpiTypedId : public Spi, public ::testing::WithParamInterface<TypedIdCase> {};

TEST_P(SpiTypedId, TheDataPhaseReadsWhatThePartShiftsOut) {
  sim::SpiPartInfo longer = *sim::FindSpiPart("W25Q64");
  longer.jedec[3] = 0xAB;
  longer.jedec[4] = 0xCD;
  longer.jedec_length = 5;
  parts_.push_back(std::make_shared<sim::SpiFlashPart>(longer));
  spi_ = std::make_shared<sim::SpiController>(bus_, parts_);
  ASSERT_NE(bus_.MapMmio(kSpi, sim::SpiController::kSize, spi_), sim::kNoRegion);
  SetUpJedecRead();
  MemWrite16(kSpi + 0x96, GetParam().optype);
  MemWrite32(kSpi + 0x08, 0);
  MemWrite32(kSpi + 0x10, 0x5A5A5A5A);
  StartSoftware(0, 2, false);
  bus_.AdvanceNs(1'000'000);
  EXPECT_EQ(Ssfs() & 0x1D, 0x04);
  EXPECT_EQ(MemRead32(kSpi + 0x10), GetParam().fdata0);
}
INSTANTIATE_TEST_SUITE_P(Types, SpiTypedId,
                         ::testing::Values(TypedIdCase{"ReadNoAddress", 0x0000, 0x5A1740EF},
                                           TypedIdCase{"ReadWithAddress", 0x0002, 0x5A00CDAB}),
                         [](const auto &info) { return std::string(info.param.name); });

// The write-enable latch: WREN sets it, WRDI clears it, a program or an
// erase clears it when it completes (it reads set while the part is busy),
// and nothing is programmed without it.
struct LatchCase {
  const char *name;
  std::vector<uint8_t> opcodes;  // sent in order, 1 us apart
  bool while_busy;               // WEL right after the last opcode
  bool after;                    // WEL once any program or erase is done
  uint8_t initial;               // the array at 0x1000 before
  uint8_t byte;                  // and afterwards
};
class SpiLatch : public ::testing::TestWithParam<LatchCase> {};

TEST_P(SpiLatch, WriteEnableLatch) {
  sim::SpiFlashPart part(*sim::FindSpiPart("W25Q64"));
  part.Array()[0x1000] = GetParam().initial;
  uint64_t now = 0;
  for (uint8_t opcode : GetParam().opcodes) {
    const bool addressed = opcode == sim::spi_opcode::kPageProgram || opcode == sim::spi_opcode::kSectorErase;
    const std::vector<uint8_t> out =
        opcode == sim::spi_opcode::kPageProgram ? std::vector<uint8_t>{0x3C} : std::vector<uint8_t>{};
    part.Transfer(now, opcode, addressed, 0x1000, out, 0);
    now += 1'000;
  }
  EXPECT_EQ(part.WriteEnabled(now), GetParam().while_busy);
  now += 1'000'000'000;
  EXPECT_EQ(part.WriteEnabled(now), GetParam().after);
  EXPECT_EQ(part.Transfer(now, sim::spi_opcode::kReadStatus, false, 0, {}, 1)[0] & 0x02, GetParam().after ? 2 : 0);
  EXPECT_EQ(part.Array()[0x1000], GetParam().byte);
}
INSTANTIATE_TEST_SUITE_P(Sequences, SpiLatch,
                         ::testing::Values(LatchCase{"WrenSets", {0x06}, true, true, 0xFF, 0xFF},
                                           LatchCase{"WrdiClears", {0x06, 0x04}, false, false, 0xFF, 0xFF},
                                           LatchCase{"ProgramClearsWhenDone", {0x06, 0x02}, true, false, 0xFF, 0x3C},
                                           LatchCase{"EraseClearsWhenDone", {0x06, 0x20}, true, false, 0x12, 0xFF},
                                           LatchCase{"NoProgramWithoutIt", {0x02}, false, false, 0xFF, 0xFF},
                                           LatchCase{"NoEraseWithoutIt", {0x06, 0x04, 0x20}, false, false, 0x12, 0x12},
                                           LatchCase{
                                               "WrenWhileBusyIsIgnored", {0x06, 0x02, 0x06}, true, false, 0xFF, 0x3C}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
