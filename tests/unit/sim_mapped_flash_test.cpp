// Memory-mapped flash parts in the flash window: the unlock (0xAA, 0x55,
// 0x90 ... 0xF0) and read-identifier (0x90 ... 0xFF) state machines.
#include <gtest/gtest.h>

#include <memory>

#include "platform/board_config.h"
#include "platform/platform_access.h"
#include "sim/board/board.h"
#include "sim/devices/mapped_flash.h"
#include "sim/devices/sim_bus.h"

namespace {

// Puts a simulated flash part at the top of the flash window and checks when its reads switch
// between array contents and identifier bytes. MappedPart builds the window and part by hand on a
// bare bus, and a test must call Fit before it touches memory. The command bytes are ordinary
// memory writes whose order and address matter, and the result is read back from the same
// addresses. The last test repeats the unlock on a whole board.
constexpr uint64_t kTop1M = 0xFFF00000;  // a 1 MiB part at the top of the window

class MappedPart : public ::testing::Test {
 protected:
  // The name must be one that FindMappedPart finds, since the result is dereferenced at once. A
  // failed assertion in here returns from Fit only, not from the test that called it.
  void Fit(const char *name) {
    window_ = std::make_shared<sim::MemoryRegion>(FLASH_WINDOW_SIZE, 0xFF, false);
    part_ = std::make_shared<sim::MappedFlashPart>(*sim::FindMappedPart(name), window_);
    ASSERT_NE(bus_.MapMmio(FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE, part_), sim::kNoRegion);
    // Array contents at the identification address, so ID mode is visible.
    window_->Bytes()[kTop1M - FLASH_WINDOW_BASE] = 0x34;
    // The low byte comes first, so a 16-bit read at kTop1M gives 0x1234 while the array is
    // visible.
    window_->Bytes()[kTop1M - FLASH_WINDOW_BASE + 1] = 0x12;
  }
  sim::Bus bus_;
  std::shared_ptr<sim::MemoryRegion> window_;
  std::shared_ptr<sim::MappedFlashPart> part_;
};

struct Step {
  uint64_t address;
  uint8_t command;
};

struct SequenceCase {
  const char *name;
  const char *part;
  std::vector<Step> steps;
  uint16_t word;  // at kTop1M afterwards
};

class MappedSequences : public MappedPart, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(MappedSequences, IdentificationWordAfterTheCommands) {
  Fit(GetParam().part);
  for (const Step &s : GetParam().steps) MemWrite8(s.address, s.command);
  EXPECT_EQ(MemRead16(kTop1M), GetParam().word);
}

const uint64_t k5555 = kTop1M + 0x5555, k2AAA = kTop1M + 0x2AAA;

// 0x5ABF and 0xAC89 are identifier words, low byte at the lower address; 0x1234 means the array is
// still showing. In the alias case 0xFFF85555 & 0x7FFF is 0x5555 and 0xFFFF2AAA & 0x7FFF is
// 0x2AAA, so the cycles match. In WrongOrder the 0xAA starts an unlock, but 0x90 arrives where
// 0x55 is due.
INSTANTIATE_TEST_SUITE_P(
    Parts, MappedSequences,
    ::testing::Values(
        SequenceCase{"UnlockEntersIdMode", "SST49LF008A", {{k5555, 0xAA}, {k2AAA, 0x55}, {k5555, 0x90}}, 0x5ABF},
        SequenceCase{
            "UnlockThenExit", "SST49LF008A", {{k5555, 0xAA}, {k2AAA, 0x55}, {k5555, 0x90}, {k5555, 0xF0}}, 0x1234},
        // The unlock cycles decode only the low address lines.
        SequenceCase{
            "UnlockAtAnAlias", "SST49LF008A", {{0xFFF85555, 0xAA}, {0xFFFF2AAA, 0x55}, {0xFFF05555, 0x90}}, 0x5ABF},
        SequenceCase{
            "SecondCycleAtWrongAddress", "SST49LF008A", {{k5555, 0xAA}, {k2AAA + 1, 0x55}, {k5555, 0x90}}, 0x1234},
        SequenceCase{"WrongOrder", "SST49LF008A", {{k2AAA, 0x55}, {k5555, 0xAA}, {k5555, 0x90}}, 0x1234},
        SequenceCase{"IdentifyWithoutUnlock", "SST49LF008A", {{k5555, 0x90}}, 0x1234},
        SequenceCase{"ReadIdEntersIdMode", "82802AC", {{kTop1M, 0x90}}, 0xAC89},
        SequenceCase{"ReadIdThenReadArray", "82802AC", {{kTop1M, 0x90}, {kTop1M, 0xFF}}, 0x1234},
        SequenceCase{"ReadIdIgnoresUnlockExit", "82802AC", {{kTop1M, 0x90}, {kTop1M, 0xF0}}, 0xAC89},
        SequenceCase{"UnlockPartIgnoresReadId", "SST49LF008A", {{kTop1M, 0x90}}, 0x1234}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MappedPart, ThePartThatDoesNotAnswerKeepsReadingItsArray) {
  Fit("SST49LF008A");
  // With answering off, even the complete unlock sequence that follows leaves the part out of ID
  // mode.
  part_->SetAnswering(false);
  MemWrite8(k5555, 0xAA);
  MemWrite8(k2AAA, 0x55);
  MemWrite8(k5555, 0x90);
  EXPECT_FALSE(part_->InIdMode());
  EXPECT_EQ(MemRead16(kTop1M), 0x1234);
}

TEST_F(MappedPart, BelowThePartTheWindowIsPlainAndCommandsAreIgnored) {
  Fit("82802AC");
  // Offset 0 of the window lies below the part, so this byte must read the same before and during
  // ID mode.
  window_->Bytes()[0] = 0x77;
  MemWrite8(FLASH_WINDOW_BASE, 0x90);
  EXPECT_FALSE(part_->InIdMode());
  EXPECT_EQ(MemRead8(FLASH_WINDOW_BASE), 0x77);
  MemWrite8(kTop1M + 0x100, 0x90);  // anywhere inside the part
  EXPECT_TRUE(part_->InIdMode());
  EXPECT_EQ(MemRead8(FLASH_WINDOW_BASE), 0x77);
  // Offset 0x101 returns the upper byte of 0xAC89, as offset 1 does: the identifier is not
  // confined to the first two bytes of the part.
  EXPECT_EQ(MemRead8(kTop1M + 0x101), 0xAC);
}

TEST(SimBoardMappedPart, BoardOptionPutsThePartInTheWindow) {
  sim::BoardOptions options;
  options.mapped_part = "SST39SF040";
  sim::Board board(options);
  ASSERT_NE(board.MappedPart(), nullptr);
  // 0x80000 is 512 KiB, so the part ends exactly where the window ends, and the sequence below is
  // addressed from the part's own base.
  EXPECT_EQ(board.MappedPart()->PartOffset(), FLASH_WINDOW_SIZE - 0x80000);
  const uint64_t base = 0xFFF80000;  // 512 KiB part
  MemWrite8(base + 0x5555, 0xAA);
  MemWrite8(base + 0x2AAA, 0x55);
  MemWrite8(base + 0x5555, 0x90);
  EXPECT_EQ(MemRead16(base), 0xB7BF);
  MemWrite8(base + 0x5555, 0xF0);
  // After the exit command the array is visible again, and it holds 0xFF bytes at this address.
  EXPECT_EQ(MemRead16(base), 0xFFFF);
  // The information block is still where it was.
  EXPECT_EQ(MemRead8(FIRMWARE_INFO_BLOCK_ADDRESS), board.Flash()[FIRMWARE_INFO_BLOCK_ADDRESS - FLASH_WINDOW_BASE]);
  EXPECT_TRUE(board.Fw().Faults().empty()) << board.Fw().FaultReport();
}

}  // namespace
