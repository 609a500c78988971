// S3 suspend and resume on the simulated platform: in-place boxes written
// back, the boot script replayed through the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootscript/boot_script_format.h"
#include "bootscript/lock_box.h"
#include "support/s3_bench.h"

namespace {

constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;

class S3Replay : public test::S3Bench {
 protected:
  uint8_t *Pages(size_t pages) {
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    EXPECT_EQ(fw_.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, pages, &address), EFI_SUCCESS);
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
  }
  // Saves a box through the handler as a lock box request would.
  void Save(const EFI_GUID &guid, const void *data, size_t size, uint64_t attributes) {
    LOCK_BOX_SAVE_PARAMETERS save{{LOCK_BOX_COMMAND_SAVE, 48, 0}, guid, reinterpret_cast<uintptr_t>(data), size};
    ASSERT_EQ(handler_.Handle(reinterpret_cast<uint8_t *>(&save), sizeof(save)), EFI_SUCCESS);
    LOCK_BOX_ATTRIBUTES_PARAMETERS attr{{LOCK_BOX_COMMAND_SET_ATTRIBUTES, 40, 0}, guid, attributes};
    ASSERT_EQ(handler_.Handle(reinterpret_cast<uint8_t *>(&attr), sizeof(attr)), EFI_SUCCESS);
  }
  sim::ResumeReport ResumeWithTable(const std::vector<uint8_t> &table) {
    uint8_t *bytes = Pages(1);
    std::memcpy(bytes, table.data(), table.size());
    const uint64_t base = reinterpret_cast<uintptr_t>(bytes);
    std::memcpy(bytes + 0x800, &base, 8);  // stands for the record's TableBase field
    Save(kBaseBox, bytes + 0x800, 8, LOCK_BOX_ATTRIBUTE_IN_PLACE);
    platform_.Suspend();
    return platform_.Resume();
  }
};

// Header with its closed length, then entries; the caller appends FF 00 03.
std::vector<uint8_t> Header(uint32_t length) {
  // Thirteen bytes, as byte 2 says. The table length sits little-endian from byte 5 and counts the
  // header, the entries and the terminator; two of its bytes are filled in, so it can reach 65535.
  return {0xAA, 0x00, 0x0D, 0x00, 0x00, uint8_t(length), uint8_t(length >> 8), 0, 0, 0x00, 0x00, 0x00, 0x00};
}
void Append(std::vector<uint8_t> &t, const std::vector<uint8_t> &bytes) {
  t.insert(t.end(), bytes.begin(), bytes.end());
}

TEST_F(S3Replay, MemoryWritesReachDeviceRegistersAfterThePowerOnReset) {
  platform_.AddPowerOnReset([this] { std::fill(registers_->Bytes().begin(), registers_->Bytes().end(), 0); });
  // The reset wipes this value, and it would wipe the replayed ones too if it ran after the
  // script.
  registers_->Write(0x04, 4, 0x99999999);
  std::vector<uint8_t> t = Header(13 + 23 + 21 + 3);
  // Opcode (2 bytes), entry length 0x17, width code 2 for dwords, count 1, 64-bit address
  // 0xFED1F004, then data: 2 + 1 + 4 + 4 + 8 + 4 = 23.
  Append(t,
         {0x02, 0x00, 0x17, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x04, 0xF0, 0xD1, 0xFE, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11});
  // Width code 0 means bytes, so count 2 carries two of them. AB CD reads back as the word 0xCDAB.
  Append(t, {0x02, 0x00, 0x15, 0x00, 0, 0, 0, 0x02, 0, 0, 0, 0x10, 0xF0, 0xD1, 0xFE, 0, 0, 0, 0, 0xAB, 0xCD});
  Append(t, {0xFF, 0x00, 0x03});
  const auto report = ResumeWithTable(t);
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  EXPECT_TRUE(report.Terminated);
  // The terminate entry sets Terminated and is not counted among the executed ones.
  ASSERT_EQ(report.Executed.size(), 2u);
  EXPECT_EQ(report.Executed[0].Offset, 13u);
  EXPECT_EQ(report.Executed[1].Address, 0xFED1F010u);
  EXPECT_EQ(Register(0x04), 0x11223344u);
  EXPECT_EQ(registers_->Read(0x10, 2), 0xCDABu);
}

TEST_F(S3Replay, WhatCannotBeParsedIsReportedAndStopsTheReplay) {
  const std::vector<uint8_t> write = {0x02, 0x00, 0x17, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00,
                                      0xF0, 0xD1, 0xFE, 0,    0, 0, 0, 1,    2, 3, 4};
  struct Case {
    const char *Name;
    std::vector<uint8_t> Table;
    size_t Executed;
    std::string Problem;
  } cases[] = {
      {"unknown opcode",
       [&] {
         auto t = Header(13 + 23 + 3 + 3);
         Append(t, write);
         // The length of 3 is valid, so the opcode alone is at fault. It sits at 13 + 23 = 36,
         // after a write that has already run.
         Append(t, {0x07, 0x00, 0x03, 0xFF, 0x00, 0x03});
         return t;
       }(),
       1, "unknown opcode 0x7 at offset 36"},
      {"entry past the table length",
       [&] {
         // The write would end at 36 but the table claims 33 bytes, so it must not run even though
         // its bytes are in memory.
         auto t = Header(13 + 20);
         Append(t, write);
         return t;
       }(),
       0, "entry length 23 at offset 13"},
      {"zero entry length",
       [&] {
         auto t = Header(13 + 6);
         // A walk that advanced by this length would stay at offset 13 forever.
         Append(t, {0x02, 0x00, 0x00, 0xFF, 0x00, 0x03});
         return t;
       }(),
       0, "entry length 0 at offset 13"},
      {"data that does not match the count",
       [&] {
         auto t = Header(13 + 23 + 3);
         auto w = write;
         // Two dwords would need 19 + 8 = 27 bytes, while the entry length still says 23.
         w[7] = 2;  // two dwords announced, one carried
         Append(t, w);
         Append(t, {0xFF, 0x00, 0x03});
         return t;
       }(),
       0, "memory write data does not match its length at offset 13"},
      {"no terminate entry",
       [&] {
         auto t = Header(13 + 23);
         Append(t, write);
         return t;
       }(),
       1, "no terminate entry within the table length"},
      {"open table", Header(0), 0, "table length 0 is not usable"},
      {"no header", std::vector<uint8_t>(16, 0), 0, "no table header at offset 0"},
  };
  for (const auto &c : cases) {
    std::fill(registers_->Bytes().begin(), registers_->Bytes().end(), 0);
    // A new handler drops the base box saved by the previous case.
    handler_ = sim::LockBoxHandler(sim::FirmwareRam(fw_));
    const auto report = ResumeWithTable(c.Table);
    EXPECT_EQ(report.Executed.size(), c.Executed) << c.Name;
    ASSERT_EQ(report.Problems.size(), 1u) << c.Name << "\n" << report.Format();
    EXPECT_EQ(report.Problems[0], c.Problem) << c.Name;
    EXPECT_FALSE(report.Terminated) << c.Name;
  }
}

// An in-place box whose memory was freed is not written (it is no one's
// now) and the resume says so, rather than replaying as if it had been.
TEST_F(S3Replay, AnInPlaceBoxWhoseMemoryIsGoneIsReported) {
  VOID *gone = nullptr;
  ASSERT_EQ(fw_.BootServices()->AllocatePool(EfiACPIMemoryNVS, 16, &gone), EFI_SUCCESS);
  std::memset(gone, 0x5A, 16);
  constexpr EFI_GUID box = EFI_GUID_INIT(0x11111111, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  Save(box, gone, 16, LOCK_BOX_ATTRIBUTE_IN_PLACE);
  ASSERT_EQ(fw_.BootServices()->FreePool(gone), EFI_SUCCESS);
  std::vector<uint8_t> table = Header(16);
  Append(table, {0xFF, 0x00, 0x03});
  const auto report = ResumeWithTable(table);
  EXPECT_TRUE(report.Terminated);
  ASSERT_EQ(report.Problems.size(), 1u) << report.Format();
  EXPECT_NE(report.Problems[0].find("11111111-0002-0003-0405-060708090A0B"), std::string::npos) << report.Problems[0];
  EXPECT_NE(report.Problems[0].find("no longer allocated"), std::string::npos) << report.Problems[0];
  ASSERT_EQ(report.RestoredBoxes.size(), 1u);  // the base box only
  EXPECT_TRUE(sim::GuidEquals(report.RestoredBoxes[0], kBaseBox));
}

TEST_F(S3Replay, ABaseBoxThatPointsOutsideMemoryIsReportedNotFollowed) {
  // Just 16 bytes below the top of the address space, so adding a larger size wraps round to a
  // small number that could pass a simple range check.
  const uint64_t base = 0xFFFFFFFFFFFFFFF0ull;
  uint8_t *holder = Pages(1);
  std::memcpy(holder, &base, 8);
  Save(kBaseBox, holder, 8, 0);
  const auto report = platform_.Resume();
  ASSERT_EQ(report.Problems.size(), 1u);
  EXPECT_EQ(report.Problems[0], "table at 0xFFFFFFFFFFFFFFF0 is not in memory");
  sim::LockBoxHandler empty(sim::FirmwareRam(fw_));
  sim::S3Platform bare(bus_, empty, sim::FirmwareRam(fw_));
  EXPECT_EQ(bare.Resume().Problems, std::vector<std::string>{"no boot script base box"});
}

}  // namespace
