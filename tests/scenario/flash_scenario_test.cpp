// The flash support as the loaded driver runs it on the simulated board: the
// SPI access set-up and its order, the part selected and remembered across
// boots, SMM, the tear-down of a refused instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/board_config.h"
#include "sim/services/address_conversion.h"
#include "support/driver_scenario.h"

namespace {

constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
const EFI_GUID kPartSpace = EFI_GUID_INIT(0xCBDEF572, 0x719D, 0x426E, 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2);

BOOLEAN g_in_smm = FALSE;
EFI_STATUS EFIAPI FakeInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = g_in_smm;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeGetSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **) { return EFI_UNSUPPORTED; }
EFI_SMM_BASE2_PROTOCOL g_smm_base = {FakeInSmm, FakeGetSmst};

uint64_t ReadVariable(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), sizeof v);
  return v;
}

// The SPI access watch: the ExitBootServices events at TPL_NOTIFY.
size_t ExitBootServicesEvents(sim::Firmware &fw) {
  size_t n = 0;
  for (const auto &e : fw.LiveEvents()) {
    if (e.Group && sim::GuidEquals(*e.Group, sim::kEventGroupExitBootServices) && !e.FirmwareOwned &&
        e.NotifyTpl == TPL_NOTIFY)
      n++;
  }
  return n;
}

class FlashScenario : public test::DriverScenario {
 protected:
  EFI_STATUS Start(EFI_HANDLE *image) {
    sim::ModuleOptions options;
    options.Kind = sim::ImageKind::RuntimeDriver;
    EFI_STATUS status = Fw().LoadDriverModule(ULD_DRIVER_MODULE_PATH, image, options);
    if (EFI_ERROR(status)) return status;
    return board_.StartDriver(*image);
  }
  void TearDown() override {
    EXPECT_TRUE(Fw().Faults().empty()) << Fw().FaultReport();
    g_in_smm = FALSE;
  }
  sim::AddressConversion conversion_;
};

TEST_F(FlashScenario, StockBoardFindsItsSecondCandidate) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(EFI_SUCCESS, LoadAndStart(&image));
  EXPECT_EQ(2u, *board_.Pcd().Number(nullptr, 154));
  // The absent part's identification, then the present one's, each between
  // the latch's read and its clearing.
  std::vector<uint8_t> opcodes;
  for (const auto &c : board_.Spi().Cycles()) opcodes.push_back(c.opcode);
  EXPECT_EQ((std::vector<uint8_t>{0x05, 0x9F, 0x04, 0x05, 0x9F, 0x04}), opcodes);
  EXPECT_EQ(0x0003209Fu, board_.Spi().Read(0x98, 4));
  EXPECT_FALSE(board_.SpiPart(0)->WriteEnabled(board_.Machine().NowNs()));
}

TEST_F(FlashScenario, SetUpOrderAndTheRuntimeMappingOfTheRootComplexBlock) {
  ASSERT_EQ(EFI_SUCCESS, conversion_.Install(Bs()));
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Start(&image));

  // The event comes before the attributes are set.
  size_t event = sim::Firmware::npos;
  for (size_t i = 0; i < Fw().CallLog().size(); i++) {
    const auto &c = Fw().CallLog()[i];
    if (std::string(c.Service) == "CreateEventEx" && c.Args.find("ExitBootServicesGroup") != std::string::npos) {
      event = i;
      break;
    }
  }
  const size_t attributes = Fw().IndexOf("DS.SetMemorySpaceAttributes");
  ASSERT_NE(sim::Firmware::npos, event);
  ASSERT_NE(sim::Firmware::npos, attributes);
  EXPECT_LT(event, attributes);
  // RCBA reads 0xFED1C001: the enable bit is not part of the base.
  const auto call = Fw().CallLog()[attributes];
  // The block's UC goes with RUNTIME.
  EXPECT_NE(std::string::npos, call.Args.find("0xfed1c000 0x4000 attrs=0x8000000000000001")) << call.Args;
  EXPECT_EQ(EFI_SUCCESS, call.Status);
  bool runtime = false;
  for (const auto &d : Fw().MemorySpaceMap()) {
    if (d.BaseAddress <= 0xFED1C000 && 0xFED1C000 - d.BaseAddress < d.Length) {
      runtime = (d.Attributes & EFI_MEMORY_RUNTIME) != 0;
    }
  }
  EXPECT_TRUE(runtime);

  // mFlashBase is registered before mSpiBase.
  std::vector<uint64_t> values;
  for (uint64_t a : conversion_.Registered()) values.push_back(ReadVariable(a));
  auto flash = std::find(values.begin(), values.end(), 0xFF800000ull);
  auto spi = std::find(values.begin(), values.end(), 0xFED1F800ull);
  ASSERT_NE(values.end(), flash);
  ASSERT_NE(values.end(), spi);
  EXPECT_LT(flash, spi);
}

// Under either GCD rule the block keeps its cache type, piece by piece, and
// the memory map handed to the OS has the block runtime and uncached.
TEST(FlashRuntimeMapping, TheRootComplexBlockKeepsItsAttributesAndGainsRuntime) {
  constexpr uint64_t kBlock = 0xFED1C000;
  constexpr UINT64 Rt = EFI_MEMORY_RUNTIME, Uc = EFI_MEMORY_UC, Xp = EFI_MEMORY_XP;
  const struct {
    const char *name;
    sim::GcdAttributeRule rule;
    bool split;  // the block's first page also non-executable
  } kCases[] = {
      {"PI rule", sim::GcdAttributeRule::AsGiven, false},
      {"OVMF's rule", sim::GcdAttributeRule::KeepsCacheAndProtection, false},
      {"PI rule, two pieces", sim::GcdAttributeRule::AsGiven, true},
      {"OVMF's rule, two pieces", sim::GcdAttributeRule::KeepsCacheAndProtection, true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    sim::BoardOptions options;
    options.firmware.GcdAttributes = c.rule;
    sim::Board board(options);
    EFI_DXE_SERVICES *ds = board.Fw().DxeServices();
    if (c.split) {
      ASSERT_EQ(ds->SetMemorySpaceCapabilities(kBlock, 0x4000, Uc | Xp | Rt), EFI_SUCCESS);
      ASSERT_EQ(ds->SetMemorySpaceAttributes(kBlock, 0x1000, Uc | Xp), EFI_SUCCESS);
    }
    ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));

    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(ds->GetMemorySpaceDescriptor(kBlock, &d), EFI_SUCCESS);
    EXPECT_EQ(d.Attributes, c.split ? Rt | Uc | Xp : Rt | Uc);
    ASSERT_EQ(ds->GetMemorySpaceDescriptor(kBlock + 0x3000, &d), EFI_SUCCESS);
    EXPECT_EQ(d.Attributes, Rt | Uc);
    EXPECT_EQ(d.BaseAddress + d.Length, kBlock + 0x4000);
    uint64_t mapped = 0;
    for (const EFI_MEMORY_DESCRIPTOR &m : board.Fw().MemoryMap()) {
      if (m.Type == EfiMemoryMappedIO && m.PhysicalStart >= kBlock && m.PhysicalStart < kBlock + 0x4000) {
        EXPECT_EQ(m.Attribute & (Rt | Uc), Rt | Uc) << std::hex << m.PhysicalStart;
        mapped += m.NumberOfPages * 4096;
      }
    }
    EXPECT_EQ(mapped, 0x4000u);
    EXPECT_TRUE(board.Fw().Faults().empty()) << board.Fw().FaultReport();
  }
}

TEST_F(FlashScenario, InSmmNoExitBootServicesEventIsCreatedOrClosed) {
  g_in_smm = TRUE;
  EFI_HANDLE smm = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Bs()->InstallProtocolInterface(&smm, const_cast<EFI_GUID *>(&kSmmBaseGuid),
                                                        EFI_NATIVE_INTERFACE, &g_smm_base));
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(EFI_SUCCESS, LoadAndStart(&first));
  EXPECT_EQ(0u, ExitBootServicesEvents(Fw()));
  ASSERT_EQ(EFI_ALREADY_STARTED, LoadAndStart(&second));
  EXPECT_EQ(0u, ExitBootServicesEvents(Fw()));
  // The refused instance's tear-down closed only events it created itself.
  for (const auto &c : Fw().Calls("CloseEvent")) EXPECT_EQ(EFI_SUCCESS, c.Status) << c.Args;
}

TEST_F(FlashScenario, TearDownOfARefusedInstanceClosesItsEventOnceAndWithdrawsBothPointers) {
  ASSERT_EQ(EFI_SUCCESS, conversion_.Install(Bs()));
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Start(&first));
  const size_t events = ExitBootServicesEvents(Fw());
  const size_t registered = conversion_.Registered().size();
  ASSERT_EQ(EFI_ALREADY_STARTED, Start(&second));
  EXPECT_EQ(events, ExitBootServicesEvents(Fw()));
  // Only the first instance's pointers are still registered.
  EXPECT_EQ(registered, conversion_.Registered().size());
  for (const auto &c : Fw().Calls("CloseEvent")) EXPECT_EQ(EFI_SUCCESS, c.Status) << c.Args;
  // The first instance's watch still works.
  ASSERT_EQ(EFI_SUCCESS, Fw().ExitBootServicesNow());
}

// The token that identified is tried first at the next boot of the same
// machine.
TEST(FlashPersistence, TheRememberedPartIsTriedFirstAtTheNextBoot) {
  auto store = sim::StockPcdStore();
  sim::BoardOptions options;
  options.pcd = store;
  {
    sim::Board board(options);
    ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));
    EXPECT_EQ(6u, board.Spi().Cycles().size());  // three per candidate
    EXPECT_GT(board.Fw().Count("EfiPcd.GetNextToken"), 0u);
  }
  EXPECT_EQ(2u, *store->Number(nullptr, 154));
  sim::Board next(options);
  ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(next));
  EXPECT_EQ(3u, next.Spi().Cycles().size());
  // Confirmed in its space, then read alone: candidate 1 is not looked at.
  std::vector<std::string> parts;
  for (const auto &call : next.Fw().Calls("EfiPcd.GetPtr"))
    parts.push_back(call.Args.substr(0, call.Args.find(" size")));
  EXPECT_EQ((std::vector<std::string>{"space=CBDEF572-719D-426E-8A43-75AE913CFFB2 token=0x2",
                                      "space=EC17A54E-FEC1-431B-AD9C-B4F0BC6E2E56 token=0x2"}),
            parts);
  EXPECT_EQ(2u, *next.Pcd().Number(nullptr, 154));
  EXPECT_TRUE(next.Fw().Faults().empty()) << next.Fw().FaultReport();
}

// A controller that never goes idle costs the load one bounded wait: the
// first candidate waits 10 ms at the published TSC frequency, the second
// finds the controller already given up. The boot goes on and nothing is
// selected.
TEST(FlashStuckController, OneBoundPerLoadAndTheBootGoesOn) {
  sim::BoardOptions options;
  options.spi.fault = sim::SpiController::Fault::NeverIdle;
  sim::Board board(options);
  board.Machine().SetPauseNs(100'000);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&image, ULD_DRIVER_MODULE_PATH));
  const uint64_t start = board.Machine().NowNs();
  ASSERT_EQ(EFI_SUCCESS, board.StartDriver(image));
  const uint64_t spent = board.Machine().NowNs() - start;
  EXPECT_EQ(0u, *board.Pcd().Number(nullptr, 154));
  EXPECT_TRUE(board.Spi().Cycles().empty());
  size_t tried = 0;
  for (const auto &c : board.Fw().Calls("EfiPcd.GetPtr")) {
    if (c.Args.find(sim::GuidToString(kPartSpace)) != std::string::npos) tried++;
  }
  EXPECT_EQ(2u, tried);
  // The 1 ms calibration, one SPI bound of 10 ms, a few pauses of 100 us.
  EXPECT_GE(spent, 11'000'000ull);
  EXPECT_LT(spent, 13'000'000ull);
}

// RCBA that decodes nothing (enable bit clear, or a base of 0, where RAM is):
// the driver loads, touches no SPI register (any access there would be an
// undecoded fault, which the end-of-run check refuses), asks for no runtime
// mapping and selects no part.
class FlashWithoutRootComplexBlock : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FlashWithoutRootComplexBlock, NothingIsTouchedAndNoPartSelected) {
  sim::BoardOptions options;
  options.lpc.rcba = GetParam();
  sim::Board board(options);
  ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));
  EXPECT_EQ(0u, *board.Pcd().Number(nullptr, 154));
  EXPECT_EQ(0u, board.Fw().Count("DS.SetMemorySpaceAttributes"));
  EXPECT_TRUE(board.Spi().Cycles().empty());
  EXPECT_TRUE(board.Machine().Unclaimed().empty());
}
INSTANTIATE_TEST_SUITE_P(Rcba, FlashWithoutRootComplexBlock, ::testing::Values(0xFED1C000u, 0u),
                         [](const auto &info) { return info.param == 0 ? "Zero" : "DecodeBitClear"; });

// No candidate matches the fitted part: the controller ends the load with
// the opcodes and capabilities the platform had programmed, and the part's
// write-enable latch as clear as it was.
TEST(FlashNoMatch, TheControllerKeepsThePlatformsSettings) {
  sim::BoardOptions options;
  options.spi.parts = {"GD25Q64"};
  sim::Board board(options);
  const uint32_t platform[][2] = {
      {0x98, 0x05D8209F}, {0x9C, 0x0103020B}, {0x94, 0x2B6C5006}, {0xC4, 0xD815}, {0xC8, 0xD815}};
  for (const auto &r : platform) board.Spi().Write(r[0], 4, r[1]);
  ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));
  EXPECT_EQ(0u, *board.Pcd().Number(nullptr, 154));
  EXPECT_EQ(6u, board.Spi().Cycles().size());  // both candidates tried
  for (const auto &r : platform) EXPECT_EQ(r[1], board.Spi().Read(r[0], 4)) << std::hex << r[0];
  EXPECT_FALSE(board.SpiPart(0)->WriteEnabled(board.Machine().NowNs()));
}

// A whole load on the stock board, every chipset register reached with the
// width the datasheet gives it: the LPC bridge through the port pair and the
// configuration space, the PM timer, the SPI controller (HSFS as the dword
// for FDV, SSFC as the 16 bits at 0x91, the boot script's dwords at 0x90 and
// 0x94). Reads of the flash window are memory, not registers.
TEST(FlashRegisterWidths, EveryChipsetRegisterWithItsWidth) {
  sim::Board board;
  board.Machine().EnableLog(true);
  ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));
  constexpr uint64_t kSpi = 0xFED1F800, kLpc = PCI_EXPRESS_BASE_ADDRESS + 0xF8000;
  const std::map<uint64_t, std::set<uint32_t>> mmio = {
      {kSpi + 0x00, {4}},    {kSpi + 0x04, {4}}, {kSpi + 0x08, {4}},    {kSpi + 0x10, {4}},
      {kSpi + 0x90, {1, 4}}, {kSpi + 0x91, {2}}, {kSpi + 0x94, {2, 4}}, {kSpi + 0x96, {2}},
      {kSpi + 0x98, {4}},    {kSpi + 0x9C, {4}}, {kSpi + 0xB0, {4}},    {kSpi + 0xB4, {4}},
      {kSpi + 0xC4, {4}},    {kSpi + 0xC8, {4}}, {kLpc + 0xF0, {4}},    {kLpc + 0xDC, {1}},
  };
  const std::map<uint64_t, std::set<uint32_t>> ports = {
      {0xCF8, {4}}, {0xCFC, {1, 2}}, {0xCFD, {1}}, {0xCFE, {1, 2}}, {0xCFF, {1}}, {0x408, {4}},
  };
  size_t spi = 0;
  for (const auto &a : board.Machine().Log()) {
    const bool io = a.kind == sim::BusAccess::IoRead || a.kind == sim::BusAccess::IoWrite;
    if (!io && a.address >= FLASH_WINDOW_BASE && a.address - FLASH_WINDOW_BASE < FLASH_WINDOW_SIZE) continue;
    const auto &table = io ? ports : mmio;
    auto it = table.find(a.address);
    ASSERT_NE(table.end(), it) << (io ? "port 0x" : "memory 0x") << std::hex << a.address;
    EXPECT_EQ(1u, it->second.count(a.width)) << "0x" << std::hex << a.address << " with " << a.width << " bytes";
    spi += !io && a.address >= kSpi && a.address < kSpi + 0x200 ? 1 : 0;
  }
  EXPECT_GT(spi, 0u);
}

}  // namespace

namespace {

struct MappedCase {
  const char *part;
  uint8_t type;
  uint32_t device_id;
  std::vector<std::pair<uint64_t, uint8_t>> commands;  // window writes, in order
};

std::vector<uint8_t> Bytes(const void *data, size_t size) {
  const auto *b = static_cast<const uint8_t *>(data);
  return std::vector<uint8_t>(b, b + size);
}

class MappedParts : public ::testing::TestWithParam<MappedCase> {};

// The loaded driver identifies a memory-mapped part of the board's window
// with its command sequence, remembers its token and leaves it in read mode.
TEST_P(MappedParts, IdentifiedByTheirCommandSequence) {
  const MappedCase &c = GetParam();
  const EFI_GUID access_space =
      EFI_GUID_INIT(0xEC17A54E, 0xFEC1, 0x431B, 0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56);
  auto store = std::make_shared<sim::PcdStore>();
  store->DefineNumber(nullptr, 154, 4, 0, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
  // A part this board does not carry, then the one it does.
  for (UINTN token : {UINTN{5}, UINTN{6}}) {
    uint8_t part[16] = {c.type};
    const uint32_t id = token == 5 ? 0x1234 : c.device_id;
    std::memcpy(part + 4, &id, 4);
    store->DefinePointer(&kPartSpace, token, Bytes(part, sizeof(part)));
    const uint64_t addresses[3] = {0xFFF00000, 0xFFF05555, 0xFFF02AAA};
    uint8_t access[28] = {};
    std::memcpy(access + 4, addresses, sizeof(addresses));
    store->DefinePointer(&access_space, token, Bytes(access, sizeof(access)));
  }
  sim::BoardOptions options;
  options.pcd = store;
  options.mapped_part = c.part;
  sim::Board board(options);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&image, ULD_DRIVER_MODULE_PATH));
  board.Machine().EnableLog(true);
  ASSERT_EQ(EFI_SUCCESS, board.StartDriver(image));
  EXPECT_EQ(6u, *board.Pcd().Number(nullptr, 154)) << c.part;
  ASSERT_NE(nullptr, board.MappedPart());
  EXPECT_FALSE(board.MappedPart()->InIdMode()) << c.part;
  std::vector<std::pair<uint64_t, uint8_t>> writes;
  for (const auto &a : board.Machine().Log()) {
    if (a.kind == sim::BusAccess::MmioWrite && a.address >= 0xFFF00000) {
      writes.push_back({a.address, static_cast<uint8_t>(a.value)});
    }
  }
  // Both candidates ran the same sequence.
  std::vector<std::pair<uint64_t, uint8_t>> twice = c.commands;
  twice.insert(twice.end(), c.commands.begin(), c.commands.end());
  EXPECT_EQ(twice, writes) << c.part;
  EXPECT_TRUE(board.Fw().Faults().empty()) << board.Fw().FaultReport();
}

INSTANTIATE_TEST_SUITE_P(
    Parts, MappedParts,
    ::testing::Values(MappedCase{"SST49LF008A",
                                 0,
                                 0xFFFF5ABF,  // the upper half is not compared
                                 {{0xFFF05555, 0xAA}, {0xFFF02AAA, 0x55}, {0xFFF05555, 0x90}, {0xFFF05555, 0xF0}}},
                      MappedCase{"82802AC", 1, 0x0000AC89, {{0xFFF00000, 0x90}, {0xFFF00000, 0xFF}}}),
    [](const auto &info) { return std::string(info.param.type == 0 ? "Unlock" : "ReadId"); });

}  // namespace
