// A platform that keeps the S3 boot script itself (EFI_S3_SAVE_STATE_PROTOCOL)
// and saves it under the lock boxes the driver's own table would use, as
// OVMF does: the driver's SPI entries must reach the platform's script and
// come back at resume, and the driver must save no box of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_format.h"
#include "bootscript/boot_script_internal.h"
#include "bootscript/platform_script.h"
#include "core/driver_globals.h"
#include "platform/host/sim_bus_access.h"
#include "sim/services/s3_resume.h"
#include "sim/services/s3_save_state.h"
#include "sim/services/smm_communication.h"
#include "support/driver_scenario.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/smm.h"

namespace {

using test::DriverScenario;

constexpr EFI_GUID kDxeSmmReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;
constexpr uint64_t kRcba = 0xFED1C000;
// The SPI dwords the driver records, as RCBA offsets, in recording order.
constexpr uint64_t kSpiOffsets[] = {0x3890, 0x3894, 0x3898, 0x389C, 0x38C4, 0x38C8};

sim::BoardOptions Options(bool save_state) {
  sim::BoardOptions options;
  options.s3_save_state = save_state;
  return options;
}

// The board's lock box behind SMM communication, its lock sequence, its S3
// resume (the SPI controller back at its reset values at suspend).
class PlatformScriptScenario : public DriverScenario {
 protected:
  explicit PlatformScriptScenario(bool save_state = true) : DriverScenario(Options(save_state)) {
    platform_.AddPowerOnReset([this] { board_.Spi().Reset(); });
  }
  void SetUp() override { ASSERT_EQ(comm_.Install(), EFI_SUCCESS); }

  uint32_t Register(uint64_t address) {
    return static_cast<uint32_t>(board_.Machine().Access(UldBusMmioRead, address, 4, 0));
  }
  // The six SPI dwords as they are now.
  std::vector<uint32_t> SpiRegisters() {
    std::vector<uint32_t> values;
    for (uint64_t offset : kSpiOffsets) values.push_back(Register(kRcba + offset));
    return values;
  }
  UINT64 BootScriptToken() {
    VOID *interface = nullptr;
    EFI_GUID pcd = EFI_PCD_PROTOCOL_GUID;
    EXPECT_EQ(Bs()->LocateProtocol(&pcd, nullptr, &interface), EFI_SUCCESS);
    static const EFI_GUID space = BOOT_SCRIPT_TOKEN_SPACE;
    return static_cast<EFI_PCD_PROTOCOL *>(interface)->Get64(&space, BOOT_SCRIPT_PRIVATE_TOKEN);
  }
  size_t Notifies(const EFI_GUID &protocol) {
    size_t n = 0;
    for (const auto &notify : Fw().ProtocolNotifies()) n += sim::GuidEquals(notify.Protocol, protocol);
    return n;
  }
  // The platform's script holds the six SPI writes, in order, with the
  // values the registers had when they were recorded.
  void ExpectSpiEntries(const sim::PlatformBootScript &script, const std::vector<uint32_t> &values) {
    ASSERT_EQ(script.Entries().size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      const auto &entry = script.Entries()[i];
      EXPECT_EQ(entry.Width, static_cast<uint32_t>(EfiBootScriptWidthUint32)) << i;
      EXPECT_EQ(entry.Address, kRcba + kSpiOffsets[i]) << i;
      EXPECT_EQ(entry.Count, 1u) << i;
      uint32_t value = 0;
      ASSERT_EQ(entry.Data.size(), 4u) << i;
      std::memcpy(&value, entry.Data.data(), 4);
      EXPECT_EQ(value, values[i]) << i;
    }
  }
  // End of DXE (the platform saves its script), the lock, then suspend and
  // resume: the SPI dwords must hold their values at the lock again.
  void LockSuspendResume(sim::PlatformBootScript &script, const std::vector<uint32_t> &values) {
    script.SaveToLockBox(handler_);
    ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
    platform_.Suspend();
    for (uint32_t v : SpiRegisters()) ASSERT_EQ(v, 0u);  // a reset at suspend, or the check proves nothing
    const sim::ResumeReport report = platform_.Resume();
    EXPECT_TRUE(report.Problems.empty()) << report.Format();
    EXPECT_EQ(report.TableBase, script.TableBase());
    EXPECT_EQ(SpiRegisters(), values) << report.Format();
  }

  sim::LockBoxHandler handler_{sim::FirmwareRam(Fw())};
  sim::SmmCommunication comm_{Fw(), handler_};
  sim::SmmLockSequence lock_{Fw(), handler_, comm_};
  sim::S3Platform platform_{board_.Machine(), handler_, sim::FirmwareRam(Fw())};
};

TEST_F(PlatformScriptScenario, TheSpiWritesGoToThePlatformsScriptAndComeBackAtResume) {
  const uint64_t nvs_pages = Fw().Usage(EfiACPIMemoryNVS).Pages;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  const std::vector<uint32_t> values = SpiRegisters();
  ASSERT_NE(values[0], 0u);
  ExpectSpiEntries(*board_.SaveState(), values);
  // No record, no table, no message buffer, no notification of its own.
  EXPECT_EQ(BootScriptToken(), 0u);
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).Pages, nvs_pages);
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).PoolBytes, 0u);
  EXPECT_EQ(Notifies(kDxeSmmReadyToLock), 0u);

  LockSuspendResume(*board_.SaveState(), values);
  // The boxes are the platform's and nobody else touched them.
  EXPECT_TRUE(comm_.Records().empty());
  ASSERT_NE(handler_.Find(kBaseBox), nullptr);
  EXPECT_EQ(handler_.Find(kTableBox)->Address, board_.SaveState()->TableBase());
  EXPECT_TRUE(board_.SaveState()->Unsupported().empty());
  ExpectNoDanglingReferences();
}

// No protocol at the driver's entry: its own table, as before, until the
// platform publishes the protocol.
class PlatformScriptLate : public PlatformScriptScenario {
 protected:
  PlatformScriptLate() : PlatformScriptScenario(false) {}
  BOOT_SCRIPT_PRIVATE *Record() {
    return reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(static_cast<uintptr_t>(BootScriptToken()));
  }
  sim::PlatformBootScript script_{Fw()};
};

TEST_F(PlatformScriptLate, ALaterProtocolGetsTheEntriesRecordedSoFarAndTheOwnTableIsNeverSaved) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  const std::vector<uint32_t> values = SpiRegisters();
  BOOT_SCRIPT_PRIVATE *record = Record();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->TableLength, 13u + 6u * 23u);
  const uint64_t table_pages = record->TablePages;
  const uint64_t nvs_pages = Fw().Usage(EfiACPIMemoryNVS).Pages;

  ASSERT_EQ(script_.Install(), EFI_SUCCESS);
  ExpectSpiEntries(script_, values);
  // Retired before it was ever saved: its pages freed, the shared record
  // closed with no table, so nobody appends to it or saves it.
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).Pages, nvs_pages - table_pages);
  EXPECT_TRUE(record->Closed);
  EXPECT_EQ(record->TableBase, 0u);

  LockSuspendResume(script_, values);
  EXPECT_TRUE(comm_.Records().empty());
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);  // a second signal saves nothing either
  EXPECT_TRUE(comm_.Records().empty());
  ExpectNoDanglingReferences();
}

TEST_F(PlatformScriptLate, ADriverSharingTheRetiredRecordCannotOpenATableOfItsOwn) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(script_.Install(), EFI_SUCCESS);
  // Another driver of this build that does not watch for the protocol (an
  // older one): the test's own copy of the code on the shared record.
  StoreServiceTables(Fw().FirmwareImageHandle(), Fw().SystemTable());
  mBootScript = {};
  mPlatformScript = {};
  mBootScript.BootScriptPrivate = Record();
  const uint32_t value = 0x1234;
  EXPECT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint32, 0xFEB00000, 1, &value), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Record()->TableBase, 0u);
  OnDxeSmmReadyToLock(nullptr, nullptr);
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(comm_.Records().empty());
  mBootScript = {};
}

TEST_F(PlatformScriptLate, ALockAnnouncedBeforeTheProtocolsNotificationRanStillHandsOver) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  const std::vector<uint32_t> values = SpiRegisters();
  // Both appear while notifications are held; the lock's runs first.
  const EFI_TPL old = Bs()->RaiseTPL(TPL_NOTIFY);
  static int marker;
  EFI_HANDLE lock_handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&lock_handle, const_cast<EFI_GUID *>(&kDxeSmmReadyToLock),
                                           EFI_NATIVE_INTERFACE, &marker),
            EFI_SUCCESS);
  ASSERT_EQ(script_.Install(), EFI_SUCCESS);
  Bs()->RestoreTPL(old);
  ExpectSpiEntries(script_, values);
  EXPECT_TRUE(comm_.Records().empty());
  EXPECT_EQ(Record()->TableBase, 0u);
  ExpectNoDanglingReferences();
}

TEST_F(PlatformScriptLate, AProtocolAfterTheLockLeavesTheSavedTableInCharge) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  const size_t messages = comm_.Records().size();
  ASSERT_EQ(messages, 5u);  // table, its attributes, locked copy, base, its attributes
  BOOT_SCRIPT_PRIVATE *record = Record();
  const uint64_t table = record->TableBase;
  ASSERT_NE(table, 0u);
  ASSERT_EQ(script_.Install(), EFI_SUCCESS);
  EXPECT_TRUE(script_.Entries().empty());
  EXPECT_EQ(record->TableBase, table);  // not freed under the saved box
  EXPECT_EQ(comm_.Records().size(), messages);
  ExpectNoDanglingReferences();
}

TEST_F(PlatformScriptLate, ARefusedSecondInstanceLeavesNoProtocolNotificationBehind) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  ASSERT_EQ(LoadAndStart(&second), EFI_ALREADY_STARTED);
  Bs()->UnloadImage(second);
  EXPECT_EQ(Notifies(gEfiS3SaveStateProtocolGuid), 1u);
  ASSERT_EQ(script_.Install(), EFI_SUCCESS);
  // The first instance handed over the shared table once; the refused one
  // is gone and was not called.
  EXPECT_EQ(script_.Entries().size(), 12u);  // both instances' SPI set-up
  ExpectNoDanglingReferences();
}

// A combined driver's SMM copy records through the SMM path: the DXE
// protocol is not SMM code's to call, even when the platform publishes it.
sim::BoardOptions SmmWithSaveState() {
  sim::BoardOptions options = Options(true);
  options.smm = true;
  return options;
}

class PlatformScriptSmm : public DriverScenario {
 protected:
  PlatformScriptSmm() : DriverScenario(SmmWithSaveState()) {}
};

TEST_F(PlatformScriptSmm, TheSmmCopyLeavesTheDxeProtocolAlone) {
  EFI_HANDLE dxe = nullptr, smm = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);
  ASSERT_EQ(board_.SaveState()->Entries().size(), 6u);
  ASSERT_EQ(LoadAndStartAs(sim::ImageKind::SmmDriver, &smm), EFI_ALREADY_STARTED);
  // Its SPI set-up ran in SMM: none of its writes reached the DXE protocol.
  EXPECT_EQ(board_.SaveState()->Entries().size(), 6u);
  EXPECT_EQ(Fw().Count("S3SaveState.Write"), 6u);
  Bs()->UnloadImage(smm);
  ExpectNoDanglingReferences();
}

// The entry the driver hands to Write, argument by argument, with the
// driver's code linked into the test: the variadic slots must carry the
// width, address, count and data unchanged, and the platform's status must
// come back.
class PlatformScriptWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreServiceTables(board_.Fw().FirmwareImageHandle(), board_.Fw().SystemTable());
    mPlatformScript = {};
    mPlatformScript.SaveState = board_.SaveState()->Protocol();
  }
  void TearDown() override { mPlatformScript = {}; }
  sim::Board board_{Options(true)};
};

TEST_F(PlatformScriptWrite, EachArgumentArrivesAsRecorded) {
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Case {
    UINT32 width;
    UINT64 address;
    UINTN count;
    size_t data_bytes;
  } cases[] = {
      {EfiBootScriptWidthUint8, 0xFED1F890, 3, 3},
      {EfiBootScriptWidthUint16, 0x1'0000'0004ull, 2, 4},  // an address above 4 GiB keeps its high half
      {EfiBootScriptWidthUint64, 0xFEB00000, 1, 8},
      {EfiBootScriptWidthUint32, 0xFEB00010, 0, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(RecordMemoryWrite(c.width, c.address, c.count, bytes), EFI_SUCCESS);
    const auto &entry = board_.SaveState()->Entries().back();
    EXPECT_EQ(entry.Width, c.width);
    EXPECT_EQ(entry.Address, c.address);
    EXPECT_EQ(entry.Count, c.count);
    EXPECT_EQ(entry.Data, std::vector<uint8_t>(bytes, bytes + c.data_bytes));
  }
  EXPECT_EQ(board_.SaveState()->Entries().size(), 4u);
}

TEST_F(PlatformScriptWrite, ThePlatformsRefusalIsTheCallersStatus) {
  const uint32_t value = 0x12345678;
  // Two pages of 23-byte entries: the platform runs out first.
  EFI_STATUS status = EFI_SUCCESS;
  size_t taken = 0;
  while (taken < 1000 && (status = RecordMemoryWrite(EfiBootScriptWidthUint32, 0xFEB00000, 1, &value)) == EFI_SUCCESS) {
    taken++;
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(taken, (2u * 4096 - 13 - 3) / 23);
  EXPECT_EQ(board_.SaveState()->Entries().size(), taken);
  // The driver's own checks still come first: nothing reaches the platform.
  EXPECT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint32, 0xFEB00000, 300, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(board_.SaveState()->Entries().size(), taken);
}

}  // namespace
