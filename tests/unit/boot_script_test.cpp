// The boot script recorder and its shared record, run on the simulated
// firmware with the driver code linked in.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_internal.h"
#include "bootscript/lock_box.h"
#include "core/driver_globals.h"
#include "entry/entry.h"
#include "flash/flash_internal.h"
#include "sim/devices/sim_bus.h"
#include "sim/services/s3_resume.h"
#include "sim/services/smm.h"
#include "sim/services/smm_communication.h"
#include "sim/uefi_core/firmware.h"
#include "uefi/protocol/pcd.h"

namespace {
// Token 0x30000 in this space is where the driver publishes the address of its shared record; the
// tests read the store directly to check it.
constexpr EFI_GUID kTokenSpace = BOOT_SCRIPT_TOKEN_SPACE;

// A PCD service holding 64-bit values by (space, token), with both record
// tokens defined. It outlives every firmware so that the driver's cached
// interface never dangles. An undefined token fails the test: a platform
// answers one with an arbitrary value.
struct PcdStore {
  // The space as a string key: g++ 12 at -O3 warns falsely on a vector key.
  std::map<std::pair<std::string, UINTN>, UINT64> Values;
  static std::string Key(const EFI_GUID *G) { return std::string(reinterpret_cast<const char *>(G), 16); }
  void Reset() {
    Values.clear();
    Values[{Key(&kTokenSpace), 0x30000}] = 0;
    Values[{Key(&kTokenSpace), 0x30001}] = 0;
  }
};
PcdStore g_pcd;
UINT64 EFIAPI PcdGet64(const EFI_GUID *Guid, UINTN Token) {
  auto It = g_pcd.Values.find({PcdStore::Key(Guid), Token});
  if (It == g_pcd.Values.end()) {
    ADD_FAILURE() << "Get64 of an undefined token 0x" << std::hex << Token;
    return 0x0078000001400000ull;
  }
  return It->second;
}
EFI_STATUS EFIAPI PcdSet64(const EFI_GUID *Guid, UINTN Token, UINT64 Value) {
  auto It = g_pcd.Values.find({PcdStore::Key(Guid), Token});
  if (It == g_pcd.Values.end()) {
    ADD_FAILURE() << "Set64 of an undefined token 0x" << std::hex << Token;
    return EFI_NOT_FOUND;
  }
  It->second = Value;
  return EFI_SUCCESS;
}
// Ascending within the space; 0 and EFI_NOT_FOUND after the last.
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *Guid, UINTN *Token) {
  const std::string Space = Guid != nullptr ? PcdStore::Key(Guid) : std::string();
  auto It = g_pcd.Values.upper_bound({Space, *Token});
  if (It == g_pcd.Values.end() || It->first.first != Space) {
    *Token = 0;
    return EFI_NOT_FOUND;
  }
  *Token = It->first.second;
  return EFI_SUCCESS;
}
EFI_PCD_PROTOCOL MakePcd() {
  EFI_PCD_PROTOCOL P{};
  P.Get64 = PcdGet64;
  P.Set64 = PcdSet64;
  P.GetNextToken = PcdGetNextToken;
  return P;
}
EFI_PCD_PROTOCOL g_pcd_protocol = MakePcd();

class BootScriptRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pcd.Reset();
    // Another test's board may have left the PCD interfaces cached.
    PcdAccessReset();
    mBootScript = {};
    mLockBoxMessageBuffer = nullptr;
    mLockBoxSmst = nullptr;
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = EFI_PCD_PROTOCOL_GUID;
    ASSERT_EQ(fw_.BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &g_pcd_protocol),
              EFI_SUCCESS);
    StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable());
    ASSERT_EQ(BootScriptInit(fw_.FirmwareImageHandle(), fw_.SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_TRUE(fw_.Faults().empty()) << fw_.FaultReport();
    // The notification points into this test program; nothing may be left
    // armed (after ExitBootServices no event is signalled any more).
    for (const auto &e : fw_.LiveEvents()) {
      if (!e.FirmwareOwned && !fw_.BootServicesExited()) fw_.BootServices()->CloseEvent(e.Event);
    }
    mLockBoxSmst = nullptr;
  }

  // Follows the driver's current pointer, which changes from the boot record to the SMM record in
  // TakeOverInSmm. A test that needs the boot record afterwards must save the pointer first.
  BOOT_SCRIPT_PRIVATE *Record() { return mBootScript.BootScriptPrivate; }
  // Copies the first n bytes, so the result is a snapshot that later writes don't change.
  // TableLength leaves out the 3-byte terminate entry, so a closed table of length 36 is read with
  // n = 39. A table must exist, as the base is 0 until the first write.
  std::vector<uint8_t> Table(size_t n) {
    auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Record()->TableBase));
    return {p, p + n};
  }
  // Adds one entry of 23 bytes: 19 of opcode, length, width, count and address, then 4 of data.
  // With the 13-byte header, n calls give a TableLength of 13 + 23 * n, on which the sizes in the
  // tests below rest.
  static EFI_STATUS RecordDword(UINT64 address, UINT32 value) {
    return RecordMemoryWrite(EfiBootScriptWidthUint32, address, 1, &value);
  }

  // Built anew for each test along with the fixture, so the page and pool counts start afresh.
  sim::Firmware fw_;
};

TEST_F(BootScriptRecorder, InitCreatesAZeroedSharedRecordBelow4GInAcpiNvs) {
  ASSERT_NE(Record(), nullptr);
  UINT64 stored = g_pcd.Values[{PcdStore::Key(&kTokenSpace), 0x30000}];
  EXPECT_EQ(stored, reinterpret_cast<uintptr_t>(Record()));
  EXPECT_LT(stored, 0x100000000ull);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(Record(), zeros, 16), 0);
  EXPECT_EQ(fw_.Usage(EfiACPIMemoryNVS).Pages, 1u);
  // The lock box message buffer, kept for the image's life.
  EXPECT_EQ(fw_.Usage(EfiACPIMemoryNVS).PoolBytes, 80u);
}

// Of the four pages, two are open to boot-time entries and two are held in reserve for entries
// added in SMM after the lock. The length is 13 + 23 = 36.
TEST_F(BootScriptRecorder, FirstWriteMakesAFourPageTableWithHeaderAndEntry) {
  ASSERT_EQ(RecordDword(0xFED1F804, 0x11223344), EFI_SUCCESS);
  EXPECT_EQ(Record()->TablePages, 4);
  EXPECT_EQ(Record()->TableLength, 36u);
  EXPECT_LT(Record()->TableBase, 0x100000000ull);
  // One page for the record and four for the table.
  EXPECT_EQ(fw_.Usage(EfiACPIMemoryNVS).Pages, 5u);
  // The header's length field, four bytes from offset 5, stays 0 while the table is open; it is
  // filled in when the table is closed.
  const std::vector<uint8_t> golden = {
      0xAA, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, open
      0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // opcode, length, width, count
      0x04, 0xF8, 0xD1, 0xFE, 0x00, 0x00, 0x00, 0x00,                                // address
      0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Table(36), golden);
}

TEST_F(BootScriptRecorder, EntriesCarryTheWidthUnchangedAndTheirUnitsOfData) {
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The low two bits of 7 are 3, which gives units of 1 << 3 = 8 bytes. Two units are 16 bytes of
  // data, so the entry is 19 + 16 = 35 (0x23) bytes long, and its width field still reads 7.
  ASSERT_EQ(RecordMemoryWrite(0x7 /* 64-bit units by the low bits */, 0x1000, 2, data), EFI_SUCCESS);
  // With a count of 0 there is no data to read, so a null buffer is accepted and the entry is its
  // bare 19 bytes (0x13).
  ASSERT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint8, 0x2000, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Record()->TableLength, 13u + 35u + 19u);
  const std::vector<uint8_t> golden = {
      0x02, 0x00, 0x23, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,   16,   0x02,
      0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto table = Table(13 + 35 + 19);
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 13, table.end()), golden);
}

TEST_F(BootScriptRecorder, TooMuchDataForOneEntryIsRefusedAndChangesNothing) {
  // Makes the table exist before the loop takes its snapshots; without it Table would read from
  // address 0.
  ASSERT_EQ(RecordDword(0x10, 1), EFI_SUCCESS);
  std::vector<uint8_t> big(8 * 240, 0x5A);
  // An entry's length is stored in one byte, so it can hold at most 255 - 19 = 236 bytes of data:
  // 236 x 1 and 59 x 4 fit, while 60 x 4 and 30 x 8 are 240. In the last row the product wraps to
  // 2^64 - 8, and adding 19 would wrap again to 11, which would pass for a small entry; the count
  // has to be checked before it is multiplied.
  struct Case {
    UINT32 Width;
    UINTN Count;
    EFI_STATUS Expected;
  } cases[] = {
      {EfiBootScriptWidthUint8, 236, EFI_SUCCESS},
      {EfiBootScriptWidthUint8, 237, EFI_INVALID_PARAMETER},
      {EfiBootScriptWidthUint32, 59, EFI_SUCCESS},
      {EfiBootScriptWidthUint32, 60, EFI_INVALID_PARAMETER},
      {EfiBootScriptWidthUint64, 30, EFI_INVALID_PARAMETER},
      {EfiBootScriptWidthUint64, ~static_cast<UINTN>(0) / 4, EFI_INVALID_PARAMETER},  // Unit * Count would wrap
  };
  for (const auto &c : cases) {
    const UINT32 before = Record()->TableLength;
    const auto bytes = Table(before);
    EXPECT_EQ(RecordMemoryWrite(c.Width, 0x20, c.Count, big.data()), c.Expected) << c.Width << " x " << c.Count;
    if (c.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Record()->TableLength, before);
      EXPECT_EQ(Table(before), bytes);
    } else {
      // The length byte is at offset 2 of an entry, and the new entry starts at the old
      // TableLength: 19 + 236 = 255.
      EXPECT_EQ(Table(Record()->TableLength)[before + 2], 255);  // the largest entry
    }
  }
  // Null data is refused as soon as the count is not 0.
  EXPECT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint32, 0x20, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BootScriptRecorder, GrowsPastTwoUsablePagesKeepingTheBytesAndFreeingTheOld) {
  // 13 + 355 * 23 = 8178; the next 23-byte entry would leave no room for the
  // 3-byte terminate entry within 8192 bytes.
  for (UINT32 i = 0; i < 355; i++) ASSERT_EQ(RecordDword(0x1000 + i, i), EFI_SUCCESS);
  ASSERT_EQ(Record()->TableLength, 8178u);
  ASSERT_EQ(Record()->TablePages, 4);
  const UINT64 old_base = Record()->TableBase;
  const auto before = Table(8178);
  ASSERT_EQ(RecordDword(0x9999, 0xABCD), EFI_SUCCESS);
  // Four usable pages now, with the two reserve pages kept behind them.
  EXPECT_EQ(Record()->TablePages, 6);
  EXPECT_NE(Record()->TableBase, old_base);
  EXPECT_LT(Record()->TableBase, 0x100000000ull);
  // 8178 + 23 = 8201.
  EXPECT_EQ(Record()->TableLength, 8201u);
  auto after = Table(8201);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 8178), before);
  EXPECT_EQ(fw_.Usage(EfiACPIMemoryNVS).Pages, 1u + 6u);  // the record and the new table only
}

TEST_F(BootScriptRecorder, AnEntryThatExactlyFillsTheUsablePagesDoesNotGrow) {
  // 13 + 354 * 23 = 8155.
  for (UINT32 i = 0; i < 354; i++) ASSERT_EQ(RecordDword(i, i), EFI_SUCCESS);
  ASSERT_EQ(Record()->TableLength, 8155u);
  // 8155 + 19 + 15 + 3 = 8192: the terminate entry still fits.
  const uint8_t bytes[15] = {};
  ASSERT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint8, 0, 15, bytes), EFI_SUCCESS);
  EXPECT_EQ(Record()->TablePages, 4);
  EXPECT_EQ(Record()->TableLength, 8189u);
  // Even the smallest entry is too much now: 8189 + 19 + 3 = 8211 is past 8192, so the table
  // grows.
  ASSERT_EQ(RecordMemoryWrite(EfiBootScriptWidthUint8, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Record()->TablePages, 6);
}

TEST_F(BootScriptRecorder, PageExhaustionLeavesTheTableUnchanged) {
  // The very first write needs pages for the table, so this makes its creation fail. The base
  // stays 0, and the next write tries again from the start.
  fw_.FailAllocation(1);
  EXPECT_EQ(RecordDword(0x10, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Record()->TableBase, 0u);
  for (UINT32 i = 0; i < 355; i++) ASSERT_EQ(RecordDword(i, i), EFI_SUCCESS);
  const auto before = Table(Record()->TableLength);
  const BOOT_SCRIPT_PRIVATE saved = *Record();
  // At 8178 bytes the next entry needs a larger table. The new pages have to be obtained before
  // the record or the old table is touched, or this failure would leave them half changed.
  fw_.FailAllocation(1);
  EXPECT_EQ(RecordDword(0x20, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(Record(), &saved, sizeof(saved)), 0);
  EXPECT_EQ(Table(saved.TableLength), before);
}

TEST_F(BootScriptRecorder, ASecondDriverFindsTheRecordAndSharesIt) {
  ASSERT_EQ(RecordDword(0x10, 1), EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE *first = Record();
  // Stands for a second image with globals of its own. The PCD store is left as it is, since the
  // published address is how that image finds the first one's record.
  mBootScript = {};
  ASSERT_EQ(BootScriptInit(fw_.FirmwareImageHandle(), fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Record(), first);
  EXPECT_EQ(fw_.Usage(EfiACPIMemoryNVS).Pages, 1u + 4u);  // no second record
  ASSERT_EQ(RecordDword(0x14, 2), EFI_SUCCESS);
  // Read through the first driver's pointer: 36 + 23 = 59, so both drivers add to the same table.
  EXPECT_EQ(first->TableLength, 59u);
}

// The first box holds the table and is restored in place at resume, the second holds an untouched
// copy to put a changed table back from, and the third holds the table's base address.
constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kLockedBox = BOOT_SCRIPT_LOCKED_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;

// The recorder with an SMM core, the platform's lock box behind it and its
// lock sequence.
class BootScriptLock : public BootScriptRecorder {
 protected:
  void SetUp() override {
    BootScriptRecorder::SetUp();
    ASSERT_EQ(comm_.Install(), EFI_SUCCESS);
  }
  // What an SMM image of the driver does: at its entry its SMM record and
  // its lock box buffer in SMRAM, and the notification; then the platform's
  // SMM ready-to-lock runs it. The test's code is that image from now on.
  void StartSmmImage() {
    sim::Smm::Scope in_smm;
    EFI_SMM_SYSTEM_TABLE2 *smst = smm_.Smst();
    VOID *pool = nullptr;
    ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &pool), EFI_SUCCESS);
    std::memset(pool, 0, 16);
    mBootScript.SmmBootScriptPrivate = static_cast<BOOT_SCRIPT_PRIVATE *>(pool);
    mBootScript.Smst = smst;
    mLockBoxMessageBuffer = nullptr;  // the DXE image's stays with it
    LockBoxUseSmm(smst);
    ASSERT_EQ(LockBoxBufferInit(), EFI_SUCCESS);
    const EFI_GUID smm_ready_to_lock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
    ASSERT_EQ(
        smst->SmmRegisterProtocolNotify(&smm_ready_to_lock, OnSmmReadyToLock, &mBootScript.SmmReadyToLockRegistration),
        EFI_SUCCESS);
  }
  void TakeOverInSmm() {
    StartSmmImage();
    lock_.SignalSmmReadyToLock();
  }
  // SMM code recording, as from an SMI handler.
  static EFI_STATUS RecordInSmm(UINT64 address, UINT32 value) {
    sim::Smm::Scope in_smm;
    return RecordDword(address, value);
  }
  std::vector<uint8_t> Box(const EFI_GUID &guid) {
    const sim::LockBox *box = handler_.Find(guid);
    return box != nullptr ? box->Bytes : std::vector<uint8_t>{};
  }
  // One boot entry (0x0000C0DE at 0xFED1F804), the platform's lock, and SMM
  // taking over.
  void LockWithOneBootEntry() {
    ASSERT_EQ(RecordDword(0xFED1F804, 0x0000C0DE), EFI_SUCCESS);
    ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
    TakeOverInSmm();
  }
  uint8_t *TableBytes() { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Record()->TableBase)); }

  sim::Smm smm_{fw_};
  sim::LockBoxHandler handler_{sim::FirmwareRam(fw_)};
  sim::SmmCommunication comm_{fw_, handler_, &smm_};
  sim::SmmLockSequence lock_{fw_, handler_, comm_, &smm_};
};

// A device window at 0xFED1F800 on a bus of its own and the platform's S3
// suspend and resume over the fixture's lock box handler; with
// zero_on_reset the wake clears the window, as a real wake clears devices.
struct ReplayWindow {
  ReplayWindow(sim::LockBoxHandler &handler, sim::Firmware &fw, bool zero_on_reset)
      : platform(bus, handler, sim::FirmwareRam(fw)) {
    bus.MapMmio(0xFED1F800, 0x100, registers);
    if (zero_on_reset) {
      platform.AddPowerOnReset([r = registers] { std::fill(r->Bytes().begin(), r->Bytes().end(), 0); });
    }
  }
  sim::Bus bus;
  std::shared_ptr<sim::MemoryRegion> registers = std::make_shared<sim::MemoryRegion>(0x100, 0, true);
  sim::S3Platform platform;
};

TEST_F(BootScriptLock, ReadyToLockClosesTheTableAndSavesItsThreeBoxes) {
  ASSERT_EQ(RecordDword(0xFED1F804, 0x11223344), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(Record()->Closed);
  EXPECT_EQ(Record()->TableLength, 36u);
  auto table = Table(39);
  const std::vector<uint8_t> header = {0xAA, 0x00, 0x0D, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + 13), header);
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 36, table.end()), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  // Save table, mark it in place, save the locked copy, save the base, mark it.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sequence;
  for (const auto &r : comm_.Records()) {
    uint32_t command;
    std::memcpy(&command, r.Sent.data() + 24, 4);
    sequence.push_back({command, std::vector<uint8_t>(r.Sent.begin() + 40, r.Sent.begin() + 56)});
  }
  auto g = [](const EFI_GUID &guid) {
    auto *b = reinterpret_cast<const uint8_t *>(&guid);
    return std::vector<uint8_t>(b, b + 16);
  };
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected = {
      {1, g(kTableBox)}, {4, g(kTableBox)}, {1, g(kLockedBox)}, {1, g(kBaseBox)}, {4, g(kBaseBox)}};
  EXPECT_EQ(sequence, expected);
  // The in-place box holds every page of the table, the locked copy the table.
  const auto in_place = Box(kTableBox);
  ASSERT_EQ(in_place.size(), 4u * 4096u);
  EXPECT_EQ(std::vector<uint8_t>(in_place.begin(), in_place.begin() + 39), table);
  EXPECT_EQ(Box(kLockedBox), table);
  EXPECT_EQ(handler_.Find(kTableBox)->Attributes, 1u);
  EXPECT_EQ(handler_.Find(kLockedBox)->Attributes, 0u);
  EXPECT_EQ(handler_.Find(kTableBox)->Address, Record()->TableBase);
  UINT64 base = 0;
  ASSERT_EQ(Box(kBaseBox).size(), 8u);
  std::memcpy(&base, Box(kBaseBox).data(), 8);
  EXPECT_EQ(base, Record()->TableBase);
  EXPECT_EQ(handler_.Find(kBaseBox)->Address, reinterpret_cast<uintptr_t>(&Record()->TableBase));
  EXPECT_EQ(handler_.Find(kBaseBox)->Attributes, 1u);

  // Boot-service code can record nothing more.
  EXPECT_EQ(RecordDword(0x10, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Record()->TableLength, 36u);
}

TEST_F(BootScriptLock, ASecondSignalSavesNothing) {
  ASSERT_EQ(RecordDword(0x10, 1), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(comm_.Records().size(), 5u);
  const auto table = Table(39);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  // Signals the driver's own event directly as well, so the check does not rest on the protocol's
  // notification alone.
  fw_.BootServices()->SignalEvent(mBootScript.ReadyToLockEvent);
  EXPECT_EQ(comm_.Records().size(), 5u);
  EXPECT_EQ(Table(39), table);
}

// With no entry recorded the base is 0. The record is still closed, but no message is sent, as a
// save would name address 0 as its source.
TEST_F(BootScriptLock, WithNoTableNothingIsSavedOverAddressZero) {
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(Record()->Closed);
  EXPECT_TRUE(comm_.Records().empty());
  EXPECT_TRUE(handler_.Boxes().empty());
}

TEST_F(BootScriptLock, SmmTakesOverAndAppendsInPlaceIntoTheReservePages) {
  // Fill the two usable pages up to 8178 bytes.
  for (UINT32 i = 0; i < 355; i++) ASSERT_EQ(RecordDword(0x1000 + 4 * i, i), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  const UINT64 base = Record()->TableBase;
  BOOT_SCRIPT_PRIVATE *boot_record = Record();
  TakeOverInSmm();
  ASSERT_EQ(Record(), mBootScript.SmmBootScriptPrivate);
  EXPECT_TRUE(Record()->InSmm);
  EXPECT_TRUE(Record()->Closed);
  EXPECT_EQ(mBootScript.SmmLockLength, 8181u);
  EXPECT_EQ(std::memcmp(Record(), boot_record, 14), 0);  // base, length, pages, closed

  comm_.ClearRecords();
  ASSERT_EQ(RecordInSmm(0xFED1F808, 0xCAFEF00D), EFI_SUCCESS);
  EXPECT_EQ(Record()->TableBase, base);  // never moved
  EXPECT_EQ(Record()->TablePages, 4);
  EXPECT_EQ(Record()->TableLength, 8201u);
  auto table = Table(8204);
  uint32_t header_length;
  std::memcpy(&header_length, table.data() + 5, 4);
  EXPECT_EQ(header_length, 8204u);
  EXPECT_EQ(std::vector<uint8_t>(table.end() - 3, table.end()), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  // The in-place box: its header length updated, the new entry and the
  // terminate entry behind it mirrored whole.
  auto box = Box(kTableBox);
  ASSERT_EQ(box.size(), 16384u);
  EXPECT_EQ(std::vector<uint8_t>(box.begin(), box.begin() + 8204), table);
  // The locked copy is as it was at the lock.
  auto locked = Box(kLockedBox);
  ASSERT_EQ(locked.size(), 8181u);
  EXPECT_EQ(std::vector<uint8_t>(locked.end() - 3, locked.end()), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));

  // The reserve pages end at 16384 bytes: entries go in until the terminate
  // entry would not fit.
  UINT32 appended = 1;
  while (RecordInSmm(0x2000, appended) == EFI_SUCCESS) appended++;
  EXPECT_EQ(Record()->TablePages, 4);
  EXPECT_EQ(Record()->TableBase, base);
  EXPECT_EQ(Record()->TableLength, 8178u + 23u * 356u);  // 16366 + 23 + 3 > 16384
  // The refusal comes before anything is written or sent.
  const size_t messages = fw_.Count("SMM.SmiManage");
  EXPECT_EQ(RecordInSmm(0x2000, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw_.Count("SMM.SmiManage"), messages);
}

TEST_F(BootScriptLock, ATamperedTableIsPutBackBeforeAppending) {
  ASSERT_EQ(RecordDword(0x10, 0x01010101), EFI_SUCCESS);
  ASSERT_EQ(RecordDword(0x14, 0x02020202), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  const auto at_lock = Table(62);
  TakeOverInSmm();
  // Something outside SMM rewrites a value and the header's length.
  auto *bytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Record()->TableBase));
  bytes[32] = 0xEE;
  bytes[5] = 0x99;
  ASSERT_EQ(RecordInSmm(0x18, 0x03030303), EFI_SUCCESS);
  auto table = Table(85);
  EXPECT_EQ(std::vector<uint8_t>(table.begin() + 13, table.begin() + 59),
            std::vector<uint8_t>(at_lock.begin() + 13, at_lock.begin() + 59));
  uint32_t header_length;
  std::memcpy(&header_length, table.data() + 5, 4);
  EXPECT_EQ(header_length, 85u);
  EXPECT_EQ(Record()->TableLength, 82u);
  EXPECT_EQ(table[59 + 19], 0x03);
  // The in-place box holds the put-back bytes, with the new length.
  auto box = Box(kTableBox);
  ASSERT_EQ(box.size(), 16384u);
  EXPECT_EQ(box[32], at_lock[32]);
  std::memcpy(&header_length, box.data() + 5, 4);
  EXPECT_EQ(header_length, 85u);
}

// The locked box not handing the table back whole (the message refused, or
// a shorter box) must not carry the changed bytes into the in-place box,
// which the resume writes back over the table.
TEST_F(BootScriptLock, ATamperedTableThatCannotBePutBackRecordsNothing) {
  ASSERT_EQ(RecordDword(0x10, 0x01010101), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  const auto at_lock = Table(39);
  TakeOverInSmm();
  auto *bytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Record()->TableBase));
  bytes[32] = 0xEE;
  bytes[5] = 0x99;
  const auto tampered = Table(39);
  const auto box = Box(kTableBox);
  fw_.FailService("SMM.SmiManage", EFI_ACCESS_DENIED);
  EXPECT_EQ(RecordInSmm(0x18, 0x03030303), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Box(kTableBox), box);
  EXPECT_EQ(Table(39), tampered);
  EXPECT_EQ(Record()->TableLength, 36u);

  // Once the box answers, the table is put back and the entry goes in.
  ASSERT_EQ(RecordInSmm(0x18, 0x03030303), EFI_SUCCESS);
  EXPECT_EQ(Table(39)[32], at_lock[32]);
  EXPECT_EQ(Record()->TableLength, 59u);

  // The same when the length is answered and the restore itself is refused.
  bytes[32] = 0xEE;
  bytes[5] = 0x99;
  const auto tampered_again = Table(62);
  const auto box_again = Box(kTableBox);
  fw_.FailService("SMM.SmiManage", EFI_ACCESS_DENIED, 1);
  EXPECT_EQ(RecordInSmm(0x1C, 0x04040404), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Box(kTableBox), box_again);
  EXPECT_EQ(Table(62), tampered_again);
  EXPECT_EQ(Record()->TableLength, 59u);
}

TEST_F(BootScriptLock, ASecondSmmReadyToLockChangesNothing) {
  ASSERT_EQ(RecordDword(0x10, 1), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  TakeOverInSmm();
  const size_t messages = fw_.Count("SMM.SmiManage");
  const UINTN lock_length = mBootScript.SmmLockLength;
  {
    sim::Smm::Scope in_smm;
    EXPECT_EQ(OnSmmReadyToLock(nullptr, nullptr, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(fw_.Count("SMM.SmiManage"), messages);
  EXPECT_EQ(mBootScript.SmmLockLength, lock_length);
}

// A driver whose lock box message buffer could not be had must not close
// the table unsaved: a later signal (or another driver's) still saves it.
TEST_F(BootScriptLock, ADriverWithoutItsMessageBufferLeavesTheTableOpenForALaterSave) {
  ASSERT_EQ(RecordDword(0x10, 1), EFI_SUCCESS);
  LockBoxBufferFini();
  fw_.FailAllocation(1);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  EXPECT_FALSE(Record()->Closed);
  EXPECT_TRUE(handler_.Boxes().empty());
  EXPECT_EQ(Table(13)[5], 0);  // the header's length still says open
  fw_.BootServices()->SignalEvent(mBootScript.ReadyToLockEvent);
  EXPECT_TRUE(Record()->Closed);
  ASSERT_EQ(handler_.Boxes().size(), 3u);
  EXPECT_EQ(Box(kLockedBox), Table(39));
}

// The locked box is asked its length before a byte is restored: a put-back
// that cannot succeed changes neither the table nor the record.
TEST_F(BootScriptLock, APutBackThatCannotSucceedChangesNeitherTableNorRecord) {
  ASSERT_EQ(RecordDword(0x10, 0x01010101), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  TakeOverInSmm();
  ASSERT_EQ(mBootScript.SmmLockLength, 39u);
  // A locked length the box does not have, as an image that took it from a
  // record grown by SMM appends would hold.
  mBootScript.SmmLockLength = 62;
  TableBytes()[32] = 0xEE;
  TableBytes()[5] = 0x99;
  const auto tampered = Table(62);
  const BOOT_SCRIPT_PRIVATE record = *Record();
  EXPECT_EQ(RecordInSmm(0x18, 0x03030303), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table(62), tampered);
  EXPECT_EQ(std::memcmp(Record(), &record, sizeof(record)), 0);
}

// Each SMM image of this build takes the locked length from the locked box,
// not from the shared SMM record, which another image's appends have grown.
TEST_F(BootScriptLock, ASecondSmmImageTakesTheLockedLengthFromTheLockedBox) {
  ASSERT_EQ(RecordDword(0x10, 0x01010101), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE *boot_record = Record();
  TakeOverInSmm();
  ASSERT_EQ(RecordInSmm(0x14, 0x02020202), EFI_SUCCESS);
  ASSERT_EQ(Record()->TableLength, 59u);
  // The second image: the same SMM copy, its own module state.
  {
    sim::Smm::Scope in_smm;
    mBootScript.BootScriptPrivate = boot_record;
    mBootScript.SmmLockLength = 0;
    EXPECT_EQ(OnSmmReadyToLock(nullptr, nullptr, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(mBootScript.SmmLockLength, 39u);
  // Its put-back can succeed.
  TableBytes()[32] = 0xEE;
  TableBytes()[5] = 0x99;
  ASSERT_EQ(RecordInSmm(0x18, 0x03030303), EFI_SUCCESS);
  EXPECT_EQ(Table(39)[32], 0x01);
}

// What a successful put-back does to entries SMM code appended before the
// table was changed outside SMM: the table goes back to its state at the
// lock, so they are dropped (their callers were told EFI_SUCCESS), in the
// table and in the in-place box alike, and the resume no longer runs them.
TEST_F(BootScriptLock, APutBackDropsTheEntriesSmmAppendedBeforeIt) {
  ASSERT_EQ(RecordDword(0x10, 0x01010101), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  TakeOverInSmm();
  ASSERT_EQ(RecordInSmm(0x14, 0x02020202), EFI_SUCCESS);
  TableBytes()[5] = 0x99;
  ASSERT_EQ(RecordInSmm(0x18, 0x03030303), EFI_SUCCESS);
  EXPECT_EQ(Record()->TableLength, 59u);
  UINT64 address = 0;
  std::memcpy(&address, TableBytes() + 36 + 11, 8);
  EXPECT_EQ(address, 0x18u);  // where the entry for 0x14 was
  const auto box = Box(kTableBox);
  EXPECT_EQ(std::vector<uint8_t>(box.begin(), box.begin() + 62), Table(62));
}

// The operating system owns the table's pages after the lock: whatever it
// writes there, the resume replays the entries SMM code recorded, since the
// in-place box holds every byte the replay reads.
TEST_F(BootScriptLock, TheResumeReplaysSmmAppendedEntriesAsRecordedWhateverTheOsWrote) {
  ReplayWindow s3(handler_, fw_, true);
  ASSERT_NO_FATAL_FAILURE(LockWithOneBootEntry());
  ASSERT_EQ(RecordInSmm(0xFED1F80C, 0x0BADBEEF), EFI_SUCCESS);  // at 36, its value at 55

  s3.platform.Suspend();
  // The appended value, and an entry of the OS's own over the terminate
  // entry, with the header's length to match.
  const uint32_t chosen = 0x41414141;
  std::memcpy(TableBytes() + 55, &chosen, 4);
  std::memcpy(TableBytes() + 59, TableBytes() + 36, 19);
  TableBytes()[59 + 11] = 0x10;
  std::memcpy(TableBytes() + 59 + 19, &chosen, 4);
  const uint8_t terminate[3] = {0xFF, 0x00, 0x03};
  std::memcpy(TableBytes() + 82, terminate, 3);
  TableBytes()[5] = 85;
  const auto report = s3.platform.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  ASSERT_EQ(report.Executed.size(), 2u) << report.Format();
  EXPECT_EQ(s3.registers->Read(0x04, 4), 0x0000C0DEu);
  EXPECT_EQ(s3.registers->Read(0x0C, 4), 0x0BADBEEFu);
  EXPECT_EQ(s3.registers->Read(0x10, 4), 0u);
}

// SMM code at OS time has neither boot services nor SMM communication: its
// appends after the lock, before and after ExitBootServices, reach the lock
// box through the SMM system table (TearDown finds no fault) and replay.
TEST_F(BootScriptLock, SmmCodeAppendsAfterExitBootServicesWithoutBootServices) {
  ReplayWindow s3(handler_, fw_, true);
  ASSERT_NO_FATAL_FAILURE(LockWithOneBootEntry());
  ASSERT_EQ(RecordInSmm(0xFED1F808, 0x11111111), EFI_SUCCESS);
  ASSERT_EQ(fw_.ExitBootServicesNow(), EFI_SUCCESS);
  comm_.ClearRecords();
  ASSERT_EQ(RecordInSmm(0xFED1F80C, 0x22222222), EFI_SUCCESS);
  EXPECT_TRUE(comm_.Records().empty());
  EXPECT_EQ(Box(kTableBox)[5], 85);

  s3.platform.Suspend();
  const auto report = s3.platform.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  ASSERT_EQ(report.Executed.size(), 3u) << report.Format();
  EXPECT_EQ(s3.registers->Read(0x08, 4), 0x11111111u);
  EXPECT_EQ(s3.registers->Read(0x0C, 4), 0x22222222u);
}

// An SMM entry the lock box does not take (whichever of its three messages
// is refused) is not recorded: the caller is told, the table ends where it
// did, and the resume still runs everything recorded before it.
TEST_F(BootScriptLock, AnSmmEntryTheLockBoxDoesNotTakeIsNotRecordedAndTheReplayStillRuns) {
  ReplayWindow s3(handler_, fw_, false);
  ASSERT_NO_FATAL_FAILURE(LockWithOneBootEntry());
  const auto at_lock = Table(39);
  for (unsigned refused = 0; refused < 3; refused++) {
    fw_.FailService("SMM.SmiManage", EFI_ACCESS_DENIED, refused);
    EXPECT_EQ(RecordInSmm(0xFED1F80C, 0x0BADBEEF), EFI_OUT_OF_RESOURCES) << refused;
    EXPECT_EQ(Record()->TableLength, 36u) << refused;
    EXPECT_EQ(Table(39), at_lock) << refused;
    s3.platform.Suspend();
    const auto report = s3.platform.Resume();
    EXPECT_TRUE(report.Problems.empty()) << refused << report.Format();
    EXPECT_TRUE(report.Terminated) << refused;
    EXPECT_EQ(report.Executed.size(), 1u) << refused << report.Format();
  }
  ASSERT_EQ(RecordInSmm(0xFED1F80C, 0x0BADBEEF), EFI_SUCCESS);
  s3.platform.Suspend();
  const auto report = s3.platform.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  EXPECT_EQ(report.Executed.size(), 2u) << report.Format();
  EXPECT_EQ(s3.registers->Read(0x0C, 4), 0x0BADBEEFu);
}

TEST_F(BootScriptLock, S3ResumePutsTheTableBackAndReplaysBootAndSmmEntries) {
  ReplayWindow s3(handler_, fw_, true);

  ASSERT_EQ(RecordDword(0xFED1F804, 0x0000C0DE), EFI_SUCCESS);
  ASSERT_EQ(RecordDword(0xFED1F808, 0x12345678), EFI_SUCCESS);
  ASSERT_EQ(lock_.SignalDxeSmmReadyToLock(), EFI_SUCCESS);
  TakeOverInSmm();
  ASSERT_EQ(RecordInSmm(0xFED1F80C, 0x0BADBEEF), EFI_SUCCESS);
  const auto table = Table(85);

  s3.platform.Suspend();
  auto *bytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Record()->TableBase));
  bytes[32] = 0x00;  // the first value
  bytes[24] = 0x00;  // the first address
  bytes[5] = 0x10;   // the header's length
  const auto report = s3.platform.Resume();
  EXPECT_TRUE(report.Problems.empty()) << report.Format();
  EXPECT_TRUE(report.Terminated);
  EXPECT_EQ(report.TableBase, Record()->TableBase);
  ASSERT_EQ(report.Executed.size(), 3u) << report.Format();
  EXPECT_EQ(Table(85), table);
  EXPECT_EQ(s3.registers->Read(0x04, 4), 0x0000C0DEu);
  EXPECT_EQ(s3.registers->Read(0x08, 4), 0x12345678u);
  EXPECT_EQ(s3.registers->Read(0x0C, 4), 0x0BADBEEFu);
  EXPECT_EQ(report.RestoredBoxes.size(), 2u);  // the table and its base
}

}  // namespace
