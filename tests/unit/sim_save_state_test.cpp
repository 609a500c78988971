// The simulated platform's own boot script (EFI_S3_SAVE_STATE_PROTOCOL): what
// it takes through the firmware's variadic convention, what it saves at its
// end of DXE, and what the simulated resume replays of it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_format.h"
#include "sim/services/s3_save_state.h"
#include "support/s3_bench.h"

namespace {

constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;

class SimSaveState : public test::S3Bench {
 protected:
  void SetUp() override {
    S3Bench::SetUp();
    platform_.AddPowerOnReset([this] { std::memset(registers_->Bytes().data(), 0, registers_->Bytes().size()); });
    ASSERT_EQ(script_.Install(), EFI_SUCCESS);
  }
  // A caller of the protocol as firmware code calls it.
  EFI_STATUS Write32(uint64_t address, uint32_t value) {
    EFI_S3_SAVE_STATE_PROTOCOL *p = nullptr;
    EXPECT_EQ(fw_.BootServices()->LocateProtocol(FirmwareGuid(gEfiS3SaveStateProtocolGuid), nullptr,
                                                 reinterpret_cast<VOID **>(&p)),
              EFI_SUCCESS);
    return p->Write(p, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, static_cast<UINTN>(EfiBootScriptWidthUint32), address,
                    static_cast<UINTN>(1), &value);
  }

  sim::PlatformBootScript script_{fw_, 1};
};

TEST_F(SimSaveState, ItsSavedScriptIsReplayedAndWritesAfterTheSaveAreNot) {
  ASSERT_EQ(Write32(kRegisters + 0x10, 0x11112222), EFI_SUCCESS);
  ASSERT_EQ(Write32(kRegisters + 0x14, 0x33334444), EFI_SUCCESS);
  script_.SaveToLockBox(handler_);
  // Saved in place under the boxes a driver's own table would use.
  const sim::LockBox *table = handler_.Find(kTableBox);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Address, script_.TableBase());
  EXPECT_EQ(table->Bytes.size(), 13u + 2 * 23u + 3u);
  ASSERT_NE(handler_.Find(kBaseBox), nullptr);
  // Too late for the saved copy; it lands in memory only.
  ASSERT_EQ(Write32(kRegisters + 0x18, 0x55556666), EFI_SUCCESS);

  platform_.Suspend();
  const sim::ResumeReport report = platform_.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  EXPECT_TRUE(report.Terminated);
  EXPECT_EQ(report.Executed.size(), 2u) << report.Format();
  EXPECT_EQ(Register(0x10), 0x11112222u);
  EXPECT_EQ(Register(0x14), 0x33334444u);
  EXPECT_EQ(Register(0x18), 0u);
}

TEST_F(SimSaveState, WhatItDoesNotTakeIsRefusedByName) {
  EFI_S3_SAVE_STATE_PROTOCOL *p = script_.Protocol();
  const uint32_t value = 1;
  struct Case {
    const char *what;
    EFI_STATUS status;
    EFI_STATUS (*call)(EFI_S3_SAVE_STATE_PROTOCOL *, const uint32_t *);
  } cases[] = {
      {"an I/O write opcode", EFI_UNSUPPORTED,
       [](EFI_S3_SAVE_STATE_PROTOCOL *q, const uint32_t *v) {
         return q->Write(q, static_cast<UINTN>(0), static_cast<UINTN>(2), static_cast<UINT64>(0x80),
                         static_cast<UINTN>(1), v);
       }},
      {"a FIFO width", EFI_INVALID_PARAMETER,
       [](EFI_S3_SAVE_STATE_PROTOCOL *q, const uint32_t *v) {
         return q->Write(q, static_cast<UINTN>(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE), static_cast<UINTN>(6),
                         static_cast<UINT64>(kRegisters), static_cast<UINTN>(1), v);
       }},
      {"no buffer", EFI_INVALID_PARAMETER,
       [](EFI_S3_SAVE_STATE_PROTOCOL *q, const uint32_t *) {
         return q->Write(q, static_cast<UINTN>(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE), static_cast<UINTN>(2),
                         static_cast<UINT64>(kRegisters), static_cast<UINTN>(1), static_cast<const VOID *>(nullptr));
       }},
      {"Insert", EFI_UNSUPPORTED,
       [](EFI_S3_SAVE_STATE_PROTOCOL *q, const uint32_t *v) {
         return q->Insert(q, FALSE, nullptr, static_cast<UINTN>(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE),
                          static_cast<UINTN>(2), static_cast<UINT64>(kRegisters), static_cast<UINTN>(1), v);
       }},
  };
  for (const auto &c : cases) EXPECT_EQ(c.call(p, &value), c.status) << c.what;
  EXPECT_TRUE(script_.Entries().empty());
  EXPECT_EQ(script_.Unsupported(), (std::vector<std::string>{"Write opcode 0x0", "Insert"}));
  // One page holds the header and 177 entries with room for the terminate entry.
  size_t taken = 0;
  while (taken < 1000 && Write32(kRegisters, 7) == EFI_SUCCESS) taken++;
  EXPECT_EQ(taken, (4096u - 13 - 3) / 23);
}

}  // namespace
