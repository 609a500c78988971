// Conversion of a candidate into the flash descriptor, the memory-mapped
// identification sequences as the bus sees them, and the SPI values derived
// from a part's record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "flash/flash_device.h"
#include "flash/flash_internal.h"
#include "flash/spi_controller.h"
#include "sim/devices/sim_bus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// AccessRecord points at this object's own access array, so a copy would keep pointing into the
// original. Build one per test and use it in place.
struct CandidateBuffers {
  FLASH_CANDIDATE candidate{};
  uint8_t access[48]{};
  CandidateBuffers(uint8_t type, uint16_t block_size, uint16_t block_count) {
    candidate.Part.Type = type;
    candidate.Part.DeviceId = 0x00BF2541;
    candidate.Part.PartData = 0x5A5A0001;
    candidate.Part.BlockSize = block_size;
    candidate.Part.BlockCount = block_count;
    candidate.AccessRecord = access;
    for (int i = 0; i < 32; i++) {
      // The two blocks get disjoint patterns, 0x00 to 0x1F and 0xA0 to 0xBF, so swapped copies
      // would be noticed.
      candidate.InfoBlockA[i] = static_cast<uint8_t>(i);
      candidate.InfoBlockB[i] = static_cast<uint8_t>(0xA0 + i);
    }
  }
};

struct SizeCase {
  uint16_t block_size, block_count;
  uint8_t code;
};
class FlashSizeCodes : public ::testing::TestWithParam<SizeCase> {};

// The total is block size * 256 * block count: 0x100 * 256 * 64 is 4 MiB. The unary plus passes
// gtest a promoted copy, so a one-byte code prints as a number and no reference is bound to the
// field.
TEST_P(FlashSizeCodes, TotalSizeGivesItsCode) {
  CandidateBuffers b(0, GetParam().block_size, GetParam().block_count);
  FLASH_DEVICE_DESCRIPTOR d{};
  ASSERT_EQ(EFI_SUCCESS, ConvertFlashRecord(&b.candidate, &d));
  EXPECT_EQ(GetParam().code, +d.SizeCode);
}
// Code 1 stands for 128 KiB and each doubling adds one, so 4 MiB gives 6 and 16 MiB gives 8.
// Totals without a code, zero included, give 255, and the conversion still succeeds.
INSTANTIATE_TEST_SUITE_P(Sizes, FlashSizeCodes,
                         ::testing::Values(SizeCase{0x100, 64, 6},       // 4 MiB
                                           SizeCase{16, 16, 255},        // 64 KiB
                                           SizeCase{0x200, 1, 1},        // 128 KiB
                                           SizeCase{0x100, 0x100, 8},    // 16 MiB
                                           SizeCase{0x100, 0x200, 255},  // 32 MiB has no code
                                           SizeCase{0, 64, 255},
                                           // 0x10000 * 0x100 * 256 wraps to 0 in 32 bits
                                           SizeCase{0x8000, 0x200, 255}));

TEST(FlashConvert, CopiesThePartAndTheMappedSubRecord) {
  CandidateBuffers b(1, 0x100, 64);
  const uint64_t id = 0xFFF00000, c1 = 0xFFF05555, c2 = 0xFFF02AAA;
  // The three addresses start at offsets 4, 12 and 20, which are not multiples of 8, so they are
  // copied as bytes and not stored through a 64-bit pointer.
  std::memcpy(b.access + 4, &id, 8);
  std::memcpy(b.access + 12, &c1, 8);
  std::memcpy(b.access + 20, &c2, 8);
  FLASH_DEVICE_DESCRIPTOR d{};
  ASSERT_EQ(EFI_SUCCESS, ConvertFlashRecord(&b.candidate, &d));
  EXPECT_EQ(1u, +d.Type);
  EXPECT_EQ(0x00BF2541u, +d.DeviceId);
  EXPECT_EQ(0x5A5A0001u, +d.PartData);
  EXPECT_EQ(0x100u, +d.BlockSize);
  EXPECT_EQ(64u, +d.BlockCount);
  // The descriptor was zeroed before the call, so this value is written by the conversion.
  EXPECT_EQ(0xFFFFu, +d.Reserved);
  EXPECT_EQ(0, std::memcmp(d.InfoBlockA, b.candidate.InfoBlockA, 32));
  EXPECT_EQ(0, std::memcmp(d.InfoBlockB, b.candidate.InfoBlockB, 32));
  FLASH_MAPPED_SUBRECORD sub;
  ASSERT_NE(nullptr, d.SubRecord);
  // SubRecord is an untyped pointer whose layout depends on Type; the copy also avoids relying on
  // its alignment.
  std::memcpy(&sub, d.SubRecord, sizeof(sub));
  EXPECT_EQ(id, sub.IdAddress);
  EXPECT_EQ(c1, sub.CommandAddress1);
  EXPECT_EQ(c2, sub.CommandAddress2);
}

TEST(FlashConvert, SpiRecordBytesArePackedIntoTheSubRecord) {
  CandidateBuffers b(3, 0x10, 0x400);  // 4 MiB
  const uint8_t menu[8] = {0x9F, 0x20, 0x03, 0x02, 0x05, 0x0B, 0xD8, 0x01};
  std::memcpy(b.access + 4, menu, 8);
  // The 16-bit fields are little-endian in the record: 0x44 followed by 0x33 is 0x3344.
  b.access[12] = 0x44;
  b.access[13] = 0x33;  // OpcodeTypes 0x3344
  b.access[14] = 0x06;
  b.access[15] = 0x50;  // PrefixOpcodes 0x5006
  // The set upper bits are noise that the conversion has to mask away. The pieces add up as 0xD +
  // 0x30 + 0x280 + 0x400 = 0x6BD.
  const uint8_t flag_bytes[7] = {0xFF, 0xFE, 0x03, 0x01, 0x0B, 0x0D, 0x03};
  std::memcpy(b.access + 16, flag_bytes, 7);
  b.access[23] = 0xFF;  // not read
  const uint8_t carried[4] = {0xC1, 0xC2, 0xC3, 0xC4};
  std::memcpy(b.access + 24, carried, 4);
  const uint32_t erase = 4096, last = 0xDEADBEEF;
  std::memcpy(b.access + 32, &erase, 4);
  std::memcpy(b.access + 36, &last, 4);
  FLASH_DEVICE_DESCRIPTOR d{};
  ASSERT_EQ(EFI_SUCCESS, ConvertFlashRecord(&b.candidate, &d));
  FLASH_SPI_SUBRECORD sub;
  std::memcpy(&sub, d.SubRecord, sizeof(sub));
  EXPECT_EQ(0, std::memcmp(sub.OpcodeMenu, menu, 8));
  EXPECT_EQ(0x3344u, sub.OpcodeTypes);
  EXPECT_EQ(0x5006u, sub.PrefixOpcodes);
  // Bit 0 of bytes 16..19 at bits 0..3, byte 20 = 0x0B gives 3 in 6:4 (bit 3
  // dropped), byte 21 = 0x0D gives 5 in 9:7, bit 0 of byte 22 at bit 10.
  EXPECT_EQ(0x6BDu, sub.Flags);
  EXPECT_EQ(0, std::memcmp(sub.Carried, carried, 4));
  // The size is not taken from the access record but computed from the part: 0x10 * 256 * 0x400 =
  // 0x400000.
  EXPECT_EQ(0x400000u, sub.DeviceSize);
  EXPECT_EQ(4096u, sub.EraseBlockSize);
  EXPECT_EQ(0xDEADBEEFu, sub.Carried36);
}

TEST(FlashConvert, BadArgumentsAndTypesAboveThree) {
  CandidateBuffers b(4, 0x100, 64);
  FLASH_DEVICE_DESCRIPTOR d{};
  int marker = 0;
  // The marker shows that an unknown type is refused before SubRecord is replaced.
  d.SubRecord = &marker;
  EXPECT_EQ(EFI_DEVICE_ERROR, ConvertFlashRecord(&b.candidate, &d));
  EXPECT_EQ(&marker, d.SubRecord);
  EXPECT_EQ(EFI_INVALID_PARAMETER, ConvertFlashRecord(nullptr, &d));
  EXPECT_EQ(EFI_INVALID_PARAMETER, ConvertFlashRecord(&b.candidate, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, SetFlashDescriptor(nullptr));
}

// ---- memory-mapped identification -------------------------------------------

// Answers every word read with Id; the bus log keeps what was sent.
struct FixedWord : sim::MmioDevice {
  uint16_t id = 0;
  uint64_t Read(uint64_t, uint32_t) override { return id; }
  void Write(uint64_t, uint32_t, uint64_t) override {}
};

class MappedProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    part_ = std::make_shared<FixedWord>();
    bus_.MapMmio(0xFE000000, 0x10000, part_);
    bus_.EnableLog(true);
    // Both command addresses lie inside the 0x10000 bytes mapped above, so one device receives the
    // whole sequence.
    sub_ = {0xFE000000, 0xFE005555, 0xFE002AAA};
    d_.SubRecord = &sub_;
  }
  // Holds just the log fields that the tests compare, so an expected sequence can be written as a
  // plain list and compared in one step.
  struct Op {
    sim::BusAccess::Kind kind;
    uint64_t address;
    uint32_t width;
    uint64_t value;
    bool operator==(const Op &o) const {
      return kind == o.kind && address == o.address && width == o.width && value == o.value;
    }
  };
  std::vector<Op> Ops() {
    std::vector<Op> ops;
    for (const auto &a : bus_.Log()) ops.push_back({a.kind, a.address, a.width, a.value});
    return ops;
  }
  sim::Bus bus_;
  std::shared_ptr<FixedWord> part_;
  FLASH_MAPPED_SUBRECORD sub_;
  FLASH_DEVICE_DESCRIPTOR d_{};
};

using K = sim::BusAccess::Kind;

TEST_F(MappedProbe, UnlockSequenceAndMatchOnTheLowWord) {
  d_.Type = 0;
  d_.DeviceId = 0x7777C2A8;  // only 0xC2A8 is compared
  part_->id = 0xC2A8;
  EXPECT_EQ(EFI_SUCCESS, ProbeUnlockIdMapped(&d_));
  // Commands are single-byte writes, while the identification is one 16-bit read between the 0x90
  // and the closing 0xF0.
  const std::vector<Op> expected = {
      {K::MmioWrite, 0xFE005555, 1, 0xAA},  {K::MmioWrite, 0xFE002AAA, 1, 0x55}, {K::MmioWrite, 0xFE005555, 1, 0x90},
      {K::MmioRead, 0xFE000000, 2, 0xC2A8}, {K::MmioWrite, 0xFE005555, 1, 0xF0},
  };
  EXPECT_EQ(expected, Ops());

  // Without clearing, the five accesses of the first probe would be counted again below.
  bus_.ClearLog();
  part_->id = 0xC2A9;
  EXPECT_EQ(EFI_UNSUPPORTED, ProbeUnlockIdMapped(&d_));
  EXPECT_EQ(5u, Ops().size());  // read mode is restored whatever the word
  EXPECT_EQ((Op{K::MmioWrite, 0xFE005555, 1, 0xF0}), Ops().back());
}

// This sequence leaves both command addresses unused: 0x90, the word read and the closing 0xFF go
// to the same address.
TEST_F(MappedProbe, ReadIdSequenceAtTheIdAddressAlone) {
  d_.Type = 1;
  d_.DeviceId = 0x00002241;
  part_->id = 0x2241;
  EXPECT_EQ(EFI_SUCCESS, ProbeReadIdMapped(&d_));
  const std::vector<Op> expected = {
      {K::MmioWrite, 0xFE000000, 1, 0x90}, {K::MmioRead, 0xFE000000, 2, 0x2241}, {K::MmioWrite, 0xFE000000, 1, 0xFF}};
  EXPECT_EQ(expected, Ops());
}

// Each probe checks the descriptor's Type before its first bus access, so calling the wrong one
// must not send commands to the part.
TEST_F(MappedProbe, AProbeOfAnotherTypeTouchesNothing) {
  d_.Type = 1;
  EXPECT_EQ(EFI_UNSUPPORTED, ProbeUnlockIdMapped(&d_));
  d_.Type = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, ProbeReadIdMapped(&d_));
  EXPECT_TRUE(Ops().empty());
  // The dispatch: type 2 has no probe.
  d_.Type = 2;
  // ProbeFlashDevice takes no argument and works on the published descriptor, so it has to be set
  // first.
  ASSERT_EQ(EFI_SUCCESS, SetFlashDescriptor(&d_));
  EXPECT_EQ(EFI_UNSUPPORTED, ProbeFlashDevice());
  EXPECT_TRUE(Ops().empty());
  // The global points into this fixture, which is destroyed after the test, so it must not stay
  // set.
  mFlashDescriptor = nullptr;
}

// ---- values for the SPI controller ----------------------------------------------

struct VsccCase {
  const char *what;
  uint8_t prefix0, prefix1;
  uint32_t flags;
  uint32_t erase_size;
  uint32_t vscc;
};
class SpiVscc : public ::testing::TestWithParam<VsccCase> {};

TEST_P(SpiVscc, DerivedFromTheSubRecord) {
  FLASH_SPI_SUBRECORD sub{};
  // The 0x20 at index 1 returns as the high byte of every expected value below.
  const uint8_t menu[8] = {0x9F, 0x20, 0x03, 0x02, 0, 0, 0, 0};
  std::memcpy(sub.OpcodeMenu, menu, 8);
  // The first prefix sits in the low byte: 0x06 and 0x50 are stored as 0x5006.
  sub.PrefixOpcodes = static_cast<uint16_t>(GetParam().prefix0 | GetParam().prefix1 << 8);
  sub.Flags = GetParam().flags;
  sub.EraseBlockSize = GetParam().erase_size;
  EXPECT_EQ(GetParam().vscc, SpiVsccValue(sub)) << GetParam().what;
}
// The low bits hold the erase size: 0 for 256, 1 for 4096, 3 for 65536, and 8192 falls back to 0.
// Prefix 0x06 in either place adds 0x10 and wins over 0x50, which adds 0x08; flag bit 10
// suppresses both. Flag bits 0 and 3 together add 0x0C, so 0x9 with 4096 gives 0x200D.
INSTANTIATE_TEST_SUITE_P(Cases, SpiVscc,
                         ::testing::Values(VsccCase{"06/50 -> WEWS only", 0x06, 0x50, 0, 4096, 0x2011},
                                           VsccCase{"50/00 -> WSR", 0x50, 0x00, 0, 4096, 0x2009},
                                           VsccCase{"00/06 -> WEWS", 0x00, 0x06, 0, 256, 0x2010},
                                           VsccCase{"bit 10 -> neither", 0x06, 0x50, 1u << 10, 65536, 0x2003},
                                           VsccCase{"erase 256", 0x00, 0x00, 0, 256, 0x2000},
                                           VsccCase{"erase 65536", 0x00, 0x00, 0, 65536, 0x2003},
                                           VsccCase{"erase 8192 has no code", 0x00, 0x00, 0, 8192, 0x2000},
                                           VsccCase{"granularity and status write", 0x00, 0x00, 0x9, 4096, 0x200D}));

}  // namespace
