// The boot script's initialisation step on the simulated board.
#include <gtest/gtest.h>

#include <cstring>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_format.h"
#include "bootscript/boot_script_internal.h"
#include "core/driver_globals.h"
#include "flash/flash_internal.h"
#include "platform/host/sim_bus_access.h"
#include "sim/services/s3_resume.h"
#include "sim/services/smm.h"
#include "sim/services/smm_communication.h"
#include "support/driver_scenario.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/smm.h"

namespace {

using test::DriverScenario;

constexpr EFI_GUID kDxeSmmReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;

size_t ReadyToLockNotifies(sim::Firmware &fw) {
  size_t n = 0;
  for (const auto &notify : fw.ProtocolNotifies()) {
    if (sim::GuidEquals(notify.Protocol, kDxeSmmReadyToLock)) n++;
  }
  return n;
}

class BootScriptScenario : public DriverScenario {};

TEST_F(BootScriptScenario, LoadingCreatesTheRecordAndArmsTheReadyToLockNotification) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  // One page for the record, four for the table that the stock board's SPI
  // set-up opened with its entries, and the lock box message buffer.
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).Pages, 5u);
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).PoolBytes, 80u);
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 1u);
  for (const auto &a : Fw().LiveAllocations()) {
    if (a.Type == EfiACPIMemoryNVS && a.Kind == sim::Allocation::Pages) {
      EXPECT_LT(a.Address + a.Bytes, 0x100000001ull);
    }
  }
}

TEST_F(BootScriptScenario, UnloadWithdrawsTheNotificationSoTheLockCannotCallIntoAFreedImage) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 0u);
  static int marker;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(
      Bs()->InstallProtocolInterface(&h, const_cast<EFI_GUID *>(&kDxeSmmReadyToLock), EFI_NATIVE_INTERFACE, &marker),
      EFI_SUCCESS);
  ExpectNoDanglingReferences();
}

TEST_F(BootScriptScenario, ARefusedSecondInstanceLeavesNoNotificationBehind) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  ASSERT_EQ(LoadAndStart(&second), EFI_ALREADY_STARTED);
  Bs()->UnloadImage(second);
  // Its lock box message buffer went with it; the first one's stays.
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).PoolBytes, 80u);
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).PoolBlocks, 1u);
  static int marker;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(
      Bs()->InstallProtocolInterface(&h, const_cast<EFI_GUID *>(&kDxeSmmReadyToLock), EFI_NATIVE_INTERFACE, &marker),
      EFI_SUCCESS);
  ExpectNoDanglingReferences();
}

// The board with its SMM lock box, and the test recording entries into the
// shared table as another driver of this build would.
class BootScriptSharing : public DriverScenario {
 protected:
  void SetUp() override {
    ASSERT_EQ(comm_.Install(), EFI_SUCCESS);
    mBootScript = {};
  }
  void TearDown() override { mBootScript = {}; }
  BOOT_SCRIPT_PRIVATE *SharedRecord() {
    VOID *interface = nullptr;
    EFI_GUID pcd = EFI_PCD_PROTOCOL_GUID;
    EXPECT_EQ(Bs()->LocateProtocol(&pcd, nullptr, &interface), EFI_SUCCESS);
    static const EFI_GUID space = BOOT_SCRIPT_TOKEN_SPACE;
    return reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(
        static_cast<uintptr_t>(static_cast<EFI_PCD_PROTOCOL *>(interface)->Get64(&space, 0x30000)));
  }
  void RecordThroughSharedRecord(UINT32 value) {
    StoreServiceTables(Fw().FirmwareImageHandle(), Fw().SystemTable());
    mBootScript.BootScriptPrivate = SharedRecord();
    ASSERT_NE(mBootScript.BootScriptPrivate, nullptr);
    ASSERT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint32, 0xFED1F800, 1, &value), EFI_SUCCESS);
  }
  size_t Saves() {
    size_t n = 0;
    for (const auto &r : comm_.Records()) {
      uint32_t command;
      std::memcpy(&command, r.Sent.data() + 24, 4);
      n += command == 1;
    }
    return n;
  }

  sim::LockBoxHandler handler_{sim::FirmwareRam(Fw())};
  sim::SmmCommunication comm_{Fw(), handler_};
  sim::SmmLockSequence lock_{Fw(), handler_, comm_};
};

TEST_F(BootScriptSharing, ADriverLoadedAfterTheFirstIsUnloadedStillClosesAndSavesTheTableOnce) {
  EFI_HANDLE first = nullptr, refused = nullptr, later = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE *record = SharedRecord();
  ASSERT_NE(record, nullptr);
  RecordThroughSharedRecord(0x1111);
  ASSERT_EQ(LoadAndStart(&refused), EFI_ALREADY_STARTED);
  Bs()->UnloadImage(refused);
  ASSERT_EQ(Bs()->UnloadImage(first), EFI_SUCCESS);
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 0u);

  ASSERT_EQ(LoadAndStart(&later), EFI_SUCCESS);
  EXPECT_EQ(SharedRecord(), record);  // found, not made again
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 1u);
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(record->Closed);
  EXPECT_EQ(Saves(), 3u);  // table, locked copy, base
  const sim::LockBox *table = handler_.Find(kTableBox);
  ASSERT_NE(table, nullptr);
  // Three instances' SPI set-up (six registers each) and the test's entry.
  EXPECT_EQ(record->TableLength, 13u + 19u * 23u);
  EXPECT_EQ(table->Bytes.size(), 4u * 4096u);  // every page the table holds
  EXPECT_EQ(table->Bytes[5] | table->Bytes[6] << 8, 453);
  // A later signal finds the record closed.
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(Saves(), 3u);
  ExpectNoDanglingReferences();
}

// A second instance is refused only after its initialisation steps ran, so
// its SPI set-up records the six registers again: the table holds each
// twice, with the same address and value.
TEST_F(BootScriptSharing, ARefusedSecondInstanceRecordsTheSixSpiRegistersAgain) {
  EFI_HANDLE first = nullptr, refused = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE *record = SharedRecord();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->TableLength, 13u + 6u * 23u);
  ASSERT_EQ(LoadAndStart(&refused), EFI_ALREADY_STARTED);
  ASSERT_EQ(record->TableLength, 13u + 12u * 23u);
  const auto *table = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(record->TableBase));
  for (size_t i = 0; i < 6; i++) {
    const uint8_t *mine = table + 13 + i * 23, *again = mine + 6 * 23;
    EXPECT_EQ(std::memcmp(mine, again, 23), 0) << "entry " << i;
  }
  Bs()->UnloadImage(refused);
}

TEST_F(BootScriptSharing, ADriverThatFindsTheRecordClosedArmsNothing) {
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  RecordThroughSharedRecord(0x2222);
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(Bs()->UnloadImage(first), EFI_SUCCESS);
  EFI_HANDLE later = nullptr;
  ASSERT_EQ(LoadAndStart(&later), EFI_SUCCESS);
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 0u);
  EXPECT_EQ(Saves(), 3u);
}

TEST_F(BootScriptSharing, ADriverLoadedAfterTheLockClosesAndSavesAnOpenRecordAtOnce) {
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE *record = SharedRecord();
  RecordThroughSharedRecord(0x3333);
  ASSERT_EQ(Bs()->UnloadImage(first), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);  // nobody armed
  EXPECT_FALSE(record->Closed);
  EFI_HANDLE later = nullptr;
  ASSERT_EQ(LoadAndStart(&later), EFI_SUCCESS);
  // The notification's first signal finds the platform announced already.
  EXPECT_TRUE(record->Closed);
  EXPECT_EQ(Saves(), 3u);
  ExpectNoDanglingReferences();
}

sim::BoardOptions WithSmm() {
  sim::BoardOptions options;
  options.smm = true;
  return options;
}

// The board with an SMM core: the lock box handler answers SMIs.
class BootScriptSmm : public DriverScenario {
 protected:
  BootScriptSmm() : DriverScenario(WithSmm()) {}
  void SetUp() override {
    ASSERT_EQ(comm_.Install(), EFI_SUCCESS);
    mBootScript = {};
    mLockBoxMessageBuffer = nullptr;
    mLockBoxSmst = nullptr;
    PcdAccessReset();
  }
  void TearDown() override {
    mBootScript = {};
    mLockBoxMessageBuffer = nullptr;
    mLockBoxSmst = nullptr;
    PcdAccessReset();
  }
  BOOT_SCRIPT_PRIVATE *Token(UINTN token) {
    VOID *interface = nullptr;
    EFI_GUID pcd = EFI_PCD_PROTOCOL_GUID;
    EXPECT_EQ(Bs()->LocateProtocol(&pcd, nullptr, &interface), EFI_SUCCESS);
    static const EFI_GUID space = BOOT_SCRIPT_TOKEN_SPACE;
    return reinterpret_cast<BOOT_SCRIPT_PRIVATE *>(
        static_cast<uintptr_t>(static_cast<EFI_PCD_PROTOCOL *>(interface)->Get64(&space, token)));
  }
  // Another driver of this build: the test's own copy of the code.
  EFI_STATUS Record(UINT64 address, UINT32 value) {
    return RecordMemoryWrite(EfiBootScriptWidthUint32, address, 1, &value);
  }

  sim::LockBoxHandler handler_{sim::FirmwareRam(Fw())};
  sim::SmmCommunication comm_{Fw(), handler_, board_.SmmCore()};
  sim::SmmLockSequence lock_{Fw(), handler_, comm_, board_.SmmCore()};
};

TEST_F(BootScriptSmm, TheDriversRefusedSmmImageLeavesNoSmmNotificationBehind) {
  EFI_HANDLE dxe = nullptr, smm = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);
  ASSERT_EQ(board_.LoadDriver(&smm, ULD_DRIVER_MODULE_PATH, sim::ImageKind::SmmDriver), EFI_SUCCESS);
  EXPECT_EQ(board_.StartDriver(smm), EFI_ALREADY_STARTED);
  // It made the SMM record before it was refused.
  BOOT_SCRIPT_PRIVATE *smm_record = Token(0x30001);
  ASSERT_NE(smm_record, nullptr);
  EXPECT_TRUE(board_.SmmCore()->OverlapsSmram(reinterpret_cast<uintptr_t>(smm_record), 16));
  EXPECT_GT(Fw().Count("SMM.SmmRegisterProtocolNotify"), 1u);  // the registration and its cancel
  Bs()->UnloadImage(smm);
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  EXPECT_FALSE(smm_record->InSmm);
  ExpectNoDanglingReferences();
}

// The test's own copy of the code as an SMM image of this build that starts
// before any driver made the record.
void StartSmmImageBeforeTheRecord(sim::Firmware &fw) {
  StoreServiceTables(fw.FirmwareImageHandle(), fw.SystemTable());
  sim::Smm::Scope in_smm;
  ASSERT_EQ(BootScriptInit(fw.FirmwareImageHandle(), fw.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(mBootScript.BootScriptPrivate, nullptr);
  ASSERT_NE(mBootScript.SmmBootScriptPrivate, nullptr);
}

// It takes over the record that the driver made later: its appends after
// the lock go in place, are kept and are replayed.
TEST_F(BootScriptSmm, AnSmmImageStartedBeforeTheRecordTakesOverTheOneMadeLater) {
  auto registers = std::make_shared<sim::MemoryRegion>(0x100, 0, true);
  board_.Machine().MapMmio(0xFEB00000, 0x100, registers);
  sim::S3Platform platform(board_.Machine(), handler_, sim::FirmwareRam(Fw()));
  platform.AddPowerOnReset([&] { std::fill(registers->Bytes().begin(), registers->Bytes().end(), 0); });
  StartSmmImageBeforeTheRecord(Fw());
  EFI_HANDLE dxe = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);  // the record, and the six SPI registers
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(mBootScript.BootScriptPrivate, mBootScript.SmmBootScriptPrivate);
  EXPECT_EQ(mBootScript.BootScriptPrivate->TableBase, Token(0x30000)->TableBase);
  EXPECT_EQ(mBootScript.SmmLockLength, 154u);
  const size_t pages = Fw().Count("AllocatePages");
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(Record(0xFEB00010, 0xCCCC0001), EFI_SUCCESS);
  }
  EXPECT_EQ(Fw().Count("AllocatePages"), pages);
  EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::CallerError).empty()) << Fw().FaultReport();
  platform.Suspend();
  const auto report = platform.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  ASSERT_EQ(report.Executed.size(), 7u) << report.Format();
  EXPECT_EQ(registers->Read(0x10, 4), 0xCCCC0001u);
}

// With no record at the lock there is nothing to take over: the SMM copy is
// closed, and an append fails without allocating anything.
TEST_F(BootScriptSmm, WithNoRecordAtTheLockSmmAppendsFailHonestly) {
  StartSmmImageBeforeTheRecord(Fw());
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(mBootScript.SmmBootScriptPrivate->Closed);
  const size_t pages = Fw().Count("AllocatePages");
  {
    sim::Smm::Scope in_smm;
    EXPECT_EQ(Record(0xFEB00010, 1), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(Fw().Count("AllocatePages"), pages);
  EXPECT_EQ(mBootScript.SmmBootScriptPrivate->TableBase, 0u);
  EXPECT_TRUE(handler_.Boxes().empty());
  EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::CallerError).empty()) << Fw().FaultReport();
}

// SMM ready-to-lock before the DXE announcement (or without one): the
// takeover closes and saves the table itself, from SMM, and the
// announcement that comes later saves nothing more.
TEST_F(BootScriptSmm, SmmReadyToLockWithoutTheDxeAnnouncementClosesAndSavesFromSmm) {
  EFI_HANDLE dxe = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);
  StoreServiceTables(Fw().FirmwareImageHandle(), Fw().SystemTable());
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(BootScriptInit(Fw().FirmwareImageHandle(), Fw().SystemTable()), EFI_SUCCESS);
  }
  lock_.SignalSmmReadyToLock();
  BOOT_SCRIPT_PRIVATE *boot_record = Token(0x30000);
  EXPECT_TRUE(boot_record->Closed);
  EXPECT_EQ(handler_.Boxes().size(), 3u);
  EXPECT_TRUE(comm_.Records().empty());  // sent from SMM, not through Communicate
  EXPECT_EQ(mBootScript.SmmLockLength, 154u);
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(Record(0xFEB00010, 0xDDDD0001), EFI_SUCCESS);
  }
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(comm_.Records().empty());
  EXPECT_EQ(handler_.Find(kTableBox)->Bytes[5], 177);
  EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::CallerError).empty()) << Fw().FaultReport();
  ExpectNoDanglingReferences();
}

TEST_F(BootScriptSmm, SmmTakeOverThenSuspendTamperAndResume) {
  auto registers = std::make_shared<sim::MemoryRegion>(0x100, 0, true);
  board_.Machine().MapMmio(0xFEB00000, 0x100, registers);
  sim::S3Platform platform(board_.Machine(), handler_, sim::FirmwareRam(Fw()));
  platform.AddPowerOnReset([&] { std::fill(registers->Bytes().begin(), registers->Bytes().end(), 0); });

  EFI_HANDLE dxe = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);
  StoreServiceTables(Fw().FirmwareImageHandle(), Fw().SystemTable());
  mBootScript.BootScriptPrivate = Token(0x30000);
  EXPECT_EQ(mBootScript.BootScriptPrivate->TableLength, 151u);  // the six SPI registers
  ASSERT_EQ(Record(0xFEB00010, 0xAAAA0001), EFI_SUCCESS);
  ASSERT_EQ(Record(0xFEB00014, 0xAAAA0002), EFI_SUCCESS);
  {
    sim::Smm::Scope in_smm;
    mBootScript = {};
    ASSERT_EQ(BootScriptInit(Fw().FirmwareImageHandle(), Fw().SystemTable()), EFI_SUCCESS);
  }
  ASSERT_NE(mBootScript.SmmBootScriptPrivate, nullptr);
  ASSERT_EQ(lock_.ReadyToLock(), EFI_SUCCESS);
  // The DXE image closed and saved the table; the SMM notification took it over.
  BOOT_SCRIPT_PRIVATE *boot_record = Token(0x30000);
  EXPECT_TRUE(boot_record->Closed);
  ASSERT_EQ(mBootScript.BootScriptPrivate, mBootScript.SmmBootScriptPrivate);
  EXPECT_TRUE(mBootScript.BootScriptPrivate->InSmm);
  EXPECT_EQ(mBootScript.SmmLockLength, 200u);
  // Outside SMM nothing more can be recorded by the DXE image's code path;
  // in SMM the entry goes in place.
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(Record(0xFEB00018, 0xBBBB0003), EFI_SUCCESS);
  }
  EXPECT_EQ(mBootScript.BootScriptPrivate->TableLength, 220u);
  EXPECT_EQ(handler_.Find(kTableBox)->Bytes[5], 223);  // the in-place box follows

  platform.Suspend();
  auto *table = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(boot_record->TableBase));
  const uint8_t first_spi_value = table[32];
  table[32] ^= 0xFF;  // the first SPI register's value, in ordinary memory
  table[170] = 0;     // the test's first value
  const auto report = platform.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  ASSERT_EQ(report.Executed.size(), 9u) << report.Format();
  EXPECT_EQ(table[32], first_spi_value);  // put back from the in-place box
  EXPECT_EQ(table[170], 0x01);
  // The six SPI registers hold their recorded values again.
  for (size_t i = 0; i < 6; i++) {
    const auto &entry = report.Executed[i];
    uint32_t recorded = 0;
    std::memcpy(&recorded, entry.Data.data(), 4);
    EXPECT_EQ(board_.Machine().Access(UldBusMmioRead, entry.Address, 4, 0), recorded) << report.Format();
  }
  EXPECT_EQ(report.Executed[8].Address, 0xFEB00018u);  // the entry recorded in SMM
  EXPECT_EQ(registers->Read(0x10, 4), 0xAAAA0001u);
  EXPECT_EQ(registers->Read(0x14, 4), 0xAAAA0002u);
  EXPECT_EQ(registers->Read(0x18, 4), 0xBBBB0003u);
  ExpectNoDanglingReferences();
}

}  // namespace
