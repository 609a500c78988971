// The loaded driver on boards whose PCD database lacks some of its tokens.
// The simulated PCD answers an absent token as OVMF does (an arbitrary value,
// a hang for an Ex GetSize) and records a fault, so every case here also
// shows that the driver touched no token it had not confirmed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootscript/boot_script_format.h"
#include "flash/flash_device.h"
#include "support/driver_scenario.h"

namespace {

const EFI_GUID kBootScriptSpace = BOOT_SCRIPT_TOKEN_SPACE;
const EFI_GUID kPartSpace = FLASH_PART_TOKEN_SPACE_GUID;
const EFI_GUID kAccessSpace = FLASH_ACCESS_TOKEN_SPACE_GUID;
constexpr UINTN kSelected = 154;
// EFI_SMM_READY_TO_LOCK_PROTOCOL as the call log names it.
const char *const kSmmReadyToLockText = "SmmReadyToLock";

size_t CallsWith(sim::Firmware &fw, const std::string &prefix, const std::string &args) {
  size_t n = 0;
  for (const auto &call : fw.CallLog()) {
    if (std::string(call.Service).rfind(prefix, 0) == 0 && call.Args.find(args) != std::string::npos) n++;
  }
  return n;
}

size_t PcdWrites(sim::Firmware &fw) { return CallsWith(fw, "PCD.Set", "") + CallsWith(fw, "EfiPcd.Set", ""); }

struct Outcome {
  bool record;                       // the boot-script record was made and stored
  std::optional<uint32_t> selected;  // token 154 after the boot; nullopt: the board has none
  size_t id_cycles;                  // SPI identification cycles: candidates that reached the hardware
};

struct Case {
  const char *what;
  std::function<void(sim::PcdStore &)> edit;
  Outcome expected;
};

std::shared_ptr<sim::PcdStore> Store(const Case &c) {
  auto store = sim::StockPcdStore();
  c.edit(*store);
  return store;
}

class AbsentTokens : public ::testing::TestWithParam<Case> {};

TEST_P(AbsentTokens, EachStepDoesWhatItDoesWithNothingThere) {
  const Case &c = GetParam();
  sim::BoardOptions options;
  options.pcd = Store(c);
  sim::Board board(options);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&image, ULD_DRIVER_MODULE_PATH));
  EXPECT_EQ(EFI_SUCCESS, board.StartDriver(image));
  sim::Firmware &fw = board.Fw();
  EXPECT_TRUE(fw.FaultsOf(sim::FaultKind::AbsentPcdToken).empty()) << fw.FaultReport();

  const auto record = board.Pcd().Number(&kBootScriptSpace, BOOT_SCRIPT_PRIVATE_TOKEN);
  if (c.expected.record) {
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(0u, *record);
  } else {
    // No record: nothing stored, no record page, no table, no lock box buffer.
    EXPECT_EQ(0u, CallsWith(fw, "EfiPcd.Set64", ""));
    EXPECT_EQ(0u, fw.Usage(EfiACPIMemoryNVS).Pages);
    EXPECT_EQ(0u, fw.Usage(EfiACPIMemoryNVS).PoolBytes);
  }
  const auto selected = board.Pcd().Number(nullptr, kSelected);
  EXPECT_EQ(c.expected.selected.has_value(), selected.has_value());
  if (c.expected.selected && selected) {
    EXPECT_EQ(*c.expected.selected, *selected);
  }
  if (!c.expected.selected) {
    EXPECT_EQ(0u, CallsWith(fw, "PCD.", "token=0x9a"));
  }
  // Each identification is three cycles: status read, identification, write disable.
  EXPECT_EQ(3 * c.expected.id_cycles, board.Spi().Cycles().size());
}

// The stock board: candidate 1 is a part it does not carry, candidate 2 its
// W25Q64; no info blocks.
const Case kCases[] = {
    {"stock board", [](sim::PcdStore &) {}, {true, 2, 2}},
    {"no boot-script record token",
     [](sim::PcdStore &s) { s.Remove(&kBootScriptSpace, BOOT_SCRIPT_PRIVATE_TOKEN); },
     {false, 2, 2}},
    {"no boot-script token space",
     [](sim::PcdStore &s) {
       s.Remove(&kBootScriptSpace, BOOT_SCRIPT_PRIVATE_TOKEN);
       s.Remove(&kBootScriptSpace, SMM_BOOT_SCRIPT_PRIVATE_TOKEN);
     },
     {false, 2, 2}},
    {"no remembered-token PCD", [](sim::PcdStore &s) { s.Remove(nullptr, kSelected); }, {true, std::nullopt, 2}},
    {"no part space",
     [](sim::PcdStore &s) {
       s.Remove(&kPartSpace, 1);
       s.Remove(&kPartSpace, 2);
     },
     {true, 0, 0}},
    {"no access record for the part the board carries",
     [](sim::PcdStore &s) { s.Remove(&kAccessSpace, 2); },
     {true, 0, 1}},
    {"no access space",
     [](sim::PcdStore &s) {
       s.Remove(&kAccessSpace, 1);
       s.Remove(&kAccessSpace, 2);
     },
     {true, 0, 0}},
    // Storage says 7; the part space has no token 7: the rescan.
    {"remembered token not in the part space",
     [](sim::PcdStore &s) {
       s.DefineNumber(nullptr, kSelected, 4, 7, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
     },
     {true, 2, 2}},
    // Remembered 2 without its access record: rejected, then walked again.
    {"remembered token without its access record",
     [](sim::PcdStore &s) {
       s.DefineNumber(nullptr, kSelected, 4, 2, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
       s.Remove(&kAccessSpace, 2);
     },
     {true, 0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Boards, AbsentTokens, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name;
                           for (const char *p = info.param.what; *p; p++) {
                             if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
                               name += *p;
                           }
                           return name;
                         });

// A remembered token the part space lacks is never sized or read.
TEST(AbsentRememberedToken, IsNeverSizedOrRead) {
  auto store = sim::StockPcdStore();
  store->DefineNumber(nullptr, kSelected, 4, 7, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
  sim::BoardOptions options;
  options.pcd = store;
  sim::Board board(options);
  ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));
  EXPECT_EQ(0u, CallsWith(board.Fw(), "EfiPcd.GetSize", "token=0x7"));
  EXPECT_EQ(0u, CallsWith(board.Fw(), "EfiPcd.GetPtr", "token=0x7"));
  EXPECT_EQ(2u, *store->Number(nullptr, kSelected));
}

// On a board with SMM, the driver's SMM image needs the SMM record token too.
TEST(AbsentTokensWithSmm, TheSmmImageMakesNoRecordWithoutItsToken) {
  struct SmmCase {
    const char *what;
    UINTN removed;  // 0: none
    bool record, smm_record;
  } cases[] = {
      {"both record tokens", 0, true, true},
      {"no SMM record token", SMM_BOOT_SCRIPT_PRIVATE_TOKEN, true, false},
      {"no boot-service record token", BOOT_SCRIPT_PRIVATE_TOKEN, false, false},
  };
  for (const SmmCase &c : cases) {
    SCOPED_TRACE(c.what);
    auto store = sim::StockPcdStore();
    if (c.removed != 0) store->Remove(&kBootScriptSpace, c.removed);
    sim::BoardOptions options;
    options.smm = true;
    options.pcd = store;
    sim::Board board(options);
    EFI_HANDLE dxe = nullptr, smm = nullptr;
    ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&dxe, ULD_DRIVER_MODULE_PATH));
    ASSERT_EQ(EFI_SUCCESS, board.StartDriver(dxe));
    ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&smm, ULD_DRIVER_MODULE_PATH, sim::ImageKind::SmmDriver));
    EXPECT_EQ(EFI_ALREADY_STARTED, board.StartDriver(smm));
    sim::Firmware &fw = board.Fw();
    EXPECT_TRUE(fw.FaultsOf(sim::FaultKind::AbsentPcdToken).empty()) << fw.FaultReport();
    // Without the SMM record nothing is registered for the takeover and
    // nothing is stored for it.
    EXPECT_EQ(c.smm_record, CallsWith(fw, "SMM.SmmRegisterProtocolNotify", kSmmReadyToLockText) > 0)
        << fw.FormatCallLog();
    EXPECT_EQ(c.smm_record ? 1u : 0u, CallsWith(fw, "EfiPcd.Set64", "token=0x30001"));
    EXPECT_EQ(c.record ? 1u : 0u, CallsWith(fw, "EfiPcd.Set64", "token=0x30000"));
    board.Bs()->UnloadImage(smm);
  }
}

// OVMF's database as measured from a DXE driver: the boot-script space
// holds 0x30004 to 0x30006 only, the default space 55 tokens numbered up to
// 58 and no 154, and none of the flash spaces exist. The driver alone must
// boot, install its protocol and write nothing into that database, on the
// plain and the SMM build.
std::shared_ptr<sim::PcdStore> OvmfPcdStore() {
  auto store = std::make_shared<sim::PcdStore>();
  for (UINTN token = 1; token <= 58; token++) {
    if (token == 13 || token == 29 || token == 41) continue;  // 55 of them
    store->DefineNumber(nullptr, token, 4, 0x00430054u + token);
  }
  store->DefineNumber(&kBootScriptSpace, 0x30004, 8, 0x0078000001400000ull);
  store->DefineNumber(&kBootScriptSpace, 0x30005, 8, 0x0078000001400008ull);
  store->DefineNumber(&kBootScriptSpace, 0x30006, 8, 0x0078000001400010ull);
  return store;
}

TEST(OvmfPcdDatabase, TheDriverAloneBootsAndWritesNothingIntoIt) {
  for (bool smm : {false, true}) {
    SCOPED_TRACE(smm ? "SMM build" : "plain build");
    auto store = OvmfPcdStore();
    sim::BoardOptions options;
    options.smm = smm;
    options.pcd = store;
    sim::Board board(options);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&image, ULD_DRIVER_MODULE_PATH));
    EXPECT_EQ(EFI_SUCCESS, board.StartDriver(image));
    sim::Firmware &fw = board.Fw();
    EXPECT_TRUE(fw.Faults().empty()) << fw.FaultReport();
    UPDATE_PACKAGE_LAUNCH_INTERFACE *launch = nullptr;
    EXPECT_EQ(EFI_SUCCESS, LocateProtocol(board.Bs(), &launch));
    EXPECT_EQ(0u, PcdWrites(fw));
    // Only the walks asked about the database: no read of a token at all.
    EXPECT_EQ(0u, CallsWith(fw, "PCD.Get", "") + CallsWith(fw, "EfiPcd.Get", "") - CallsWith(fw, "PCD.GetNext", "") -
                      CallsWith(fw, "EfiPcd.GetNext", ""));
    const auto fresh = OvmfPcdStore();
    for (UINTN token = 1; token <= 58; token++) {
      EXPECT_EQ(fresh->Number(nullptr, token), board.Pcd().Number(nullptr, token)) << token;
    }
    for (UINTN token = 0x30004; token <= 0x30006; token++) {
      EXPECT_EQ(fresh->Number(&kBootScriptSpace, token), board.Pcd().Number(&kBootScriptSpace, token)) << token;
    }
    // No record, so no table and no lock box buffer in ACPI NVS.
    EXPECT_EQ(0u, fw.Usage(EfiACPIMemoryNVS).Pages);
    if (smm) {
      EFI_HANDLE smm_image = nullptr;
      ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&smm_image, ULD_DRIVER_MODULE_PATH, sim::ImageKind::SmmDriver));
      EXPECT_EQ(EFI_ALREADY_STARTED, board.StartDriver(smm_image));
      EXPECT_EQ(0u, PcdWrites(fw));
      EXPECT_TRUE(fw.Faults().empty()) << fw.FaultReport();
      board.Bs()->UnloadImage(smm_image);
    }
  }
}

}  // namespace
