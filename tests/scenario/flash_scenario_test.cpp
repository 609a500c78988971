// The flash support as the loaded driver runs it on the simulated board: the
// SPI access set-up and its order, the part selected and remembered across
// boots, SMM, the tear-down of a refused instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/address_conversion.h"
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
  // The absent part's identification, then the present one's.
  const auto &cycles = board_.Spi().Cycles();
  ASSERT_EQ(2u, cycles.size());
  EXPECT_EQ(0x9F, cycles[0].opcode);
  EXPECT_EQ(0x9F, cycles[1].opcode);
  EXPECT_EQ(0x0003209Fu, board_.Spi().Read(0x98, 4));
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
  EXPECT_NE(std::string::npos, call.Args.find("0xfed1c000 0x4000 attrs=0x8000000000000000")) << call.Args;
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
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(EFI_SUCCESS, board.LoadDriver(&image, ULD_DRIVER_MODULE_PATH));
    ASSERT_EQ(EFI_SUCCESS, board.StartDriver(image));
    EXPECT_EQ(2u, board.Spi().Cycles().size());
    EXPECT_GT(board.Fw().Count("EfiPcd.GetNextToken"), 0u);
  }
  EXPECT_EQ(2u, *store->Number(nullptr, 154));
  sim::Board next(options);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(EFI_SUCCESS, next.LoadDriver(&image, ULD_DRIVER_MODULE_PATH));
  ASSERT_EQ(EFI_SUCCESS, next.StartDriver(image));
  EXPECT_EQ(1u, next.Spi().Cycles().size());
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

// A controller that never goes idle costs each SPI candidate one bounded
// wait; the boot goes on and nothing is selected.
TEST(FlashStuckController, EveryCandidateIsTriedWithinItsBoundAndTheBootGoesOn) {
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
  // Both candidates probed, one budget (2^32 ticks at 2 GHz) each.
  size_t tried = 0;
  for (const auto &c : board.Fw().Calls("EfiPcd.GetPtr")) {
    if (c.Args.find(sim::GuidToString(kPartSpace)) != std::string::npos) tried++;
  }
  EXPECT_EQ(2u, tried);
  EXPECT_GE(spent, 2 * 2'147'483'648ull);
  EXPECT_LT(spent, 2 * 2'300'000'000ull);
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
