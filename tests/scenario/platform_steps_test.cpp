// The platform steps of the entry on the simulated board: the published TSC
// frequency, the variable service's ExitBootServices event, the shared list
// across drivers, and what SMM leaves out.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/shared_list.h"
#include "platform/tsc_frequency.h"
#include "sim/services/address_conversion.h"
#include "support/driver_scenario.h"

namespace {

constexpr EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;
constexpr EFI_GUID kSharedListGuid = SHARED_LIST_PROTOCOL_GUID;
constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE2_PROTOCOL_GUID;

EFI_STATUS EFIAPI InSmmTrue(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **) { return EFI_UNSUPPORTED; }
EFI_SMM_BASE2_PROTOCOL g_in_smm = {InSmmTrue, NoSmst};

class PlatformSteps : public test::DriverScenario {
 protected:
  PlatformSteps() {
    Fw().RegisterGuidName(kSharedListGuid, "SharedList");
    Fw().RegisterGuidName(kTscGuid, "TscFrequency");
  }
  void TearDown() override {
    EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::CallerError).empty()) << Fw().FaultReport();
    ExpectNoDanglingReferences();
  }
  // The variable step's events; the SPI access set-up's own watch is another
  // ExitBootServices event, at TPL_NOTIFY.
  std::vector<sim::EventInfo> ExitBootServicesEvents() {
    std::vector<sim::EventInfo> out;
    for (const auto &e : Fw().LiveEvents()) {
      if (!e.FirmwareOwned && e.Group && sim::GuidEquals(*e.Group, sim::kEventGroupExitBootServices) &&
          e.NotifyTpl != TPL_NOTIFY)
        out.push_back(e);
    }
    return out;
  }
};

TEST_F(PlatformSteps, TheFirstInstancePublishesTheMeasuredFrequencyAndTheSecondLeavesIt) {
  board_.Machine().SetTscHz(2'000'000'000);
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  const void *table = Fw().FindConfigurationTable(kTscGuid);
  ASSERT_NE(table, nullptr);
  uint64_t hz;
  std::memcpy(&hz, table, sizeof hz);
  // The board's 2 GHz, within a timer tick in the window (279 ppm).
  EXPECT_GE(hz, 1'999'442'000u);
  EXPECT_LE(hz, 2'000'558'000u);
  // The board's timer at 0x408 (PMBASE 0x401, decode on).
  board_.Machine().EnableLog(true);
  ASSERT_EQ(LoadAndStart(&second), EFI_ALREADY_STARTED);
  for (const auto &a : board_.Machine().Log()) {
    EXPECT_FALSE(a.kind == sim::BusAccess::IoRead && a.address == 0x408) << "timer read again";
    EXPECT_FALSE(a.address == 0xCF8) << "configuration space touched again";
  }
  EXPECT_EQ(Fw().FindConfigurationTable(kTscGuid), table);
}

// The loaded driver on a board whose processor is taken away for 25 us out
// of every 37 us from reset on, through the whole calibration: the published
// value stays within a timer tick of the window and three timer reads of the
// TSC's rate. Any stall counted on one clock would be off by 2.5 % or more.
TEST(PlatformStepsUnderSmis, AnSmiStormLeavesThePublishedFrequencyOnTheTscsRate) {
  sim::BoardOptions options;
  for (uint64_t k = 0; k < 400; k++) options.smis.push_back({0, 11'000 + k * 37'000, 25'000});
  sim::Board board(options);
  ASSERT_EQ(EFI_SUCCESS, test::LoadAndStartOn(board));
  EXPECT_LT(board.Machine().PendingSmis(), 400u);  // the load ran through the storm
  const void *table = board.Fw().FindConfigurationTable(kTscGuid);
  ASSERT_NE(table, nullptr);
  uint64_t hz;
  std::memcpy(&hz, table, sizeof hz);
  const double error = (static_cast<double>(hz) - 2e9) / 2e9;
  EXPECT_LE(error, 1.0 / 3580 + 0.003) << hz;
  EXPECT_GE(error, -1.0 / 3580 - 0.003) << hz;
}

TEST_F(PlatformSteps, OneExitBootServicesEventThatMarksRuntimeAndClosesItself) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  const auto events = ExitBootServicesEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].NotifyTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(events[0].Type, static_cast<UINT32>(EVT_NOTIFY_SIGNAL));
  ASSERT_EQ(Fw().ExitBootServicesNow(), EFI_SUCCESS);
  EXPECT_TRUE(ExitBootServicesEvents().empty());
}

TEST_F(PlatformSteps, UnloadAfterSuccessClosesTheEventOnceAndLeavesNothingArmed) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(ExitBootServicesEvents().size(), 1u);
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_TRUE(ExitBootServicesEvents().empty());
  for (const auto &call : Fw().Calls("CloseEvent")) EXPECT_EQ(call.Status, EFI_SUCCESS) << call.Args;
  // Nothing of the unloaded image answers the group any more.
  ASSERT_EQ(Fw().ExitBootServicesNow(), EFI_SUCCESS);
}

TEST_F(PlatformSteps, TheSharedListIsPublishedEmptyOnceAndSharedByLaterDrivers) {
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  const auto handles = Fw().HandlesWith(kSharedListGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(handles[0], first);  // a handle of its own
  auto *head = static_cast<SHARED_LIST_HEAD *>(Fw().InterfaceOf(handles[0], kSharedListGuid));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->ForwardLink, head);
  EXPECT_EQ(head->BackLink, head);
  EXPECT_TRUE(Fw().IsLivePool(head));

  // A second driver, while the first runs and after it is gone.
  EFI_HANDLE second = nullptr, third = nullptr;
  EXPECT_EQ(LoadAndStart(&second), EFI_ALREADY_STARTED);
  ASSERT_EQ(Bs()->UnloadImage(first), EFI_SUCCESS);
  ASSERT_EQ(LoadAndStart(&third), EFI_SUCCESS);
  EXPECT_EQ(Fw().HandlesWith(kSharedListGuid), handles);
  EXPECT_EQ(Fw().InterfaceOf(handles[0], kSharedListGuid), head);
  size_t installs = 0;
  for (const auto &call : Fw().Calls("InstallProtocolInterface")) {
    if (call.Args.find("SharedList") != std::string::npos) installs++;
  }
  EXPECT_EQ(installs, 1u);
}

TEST_F(PlatformSteps, InSmmThereIsNoSharedList) {
  EFI_HANDLE smm = nullptr;
  ASSERT_EQ(
      Bs()->InstallProtocolInterface(&smm, const_cast<EFI_GUID *>(&kSmmBaseGuid), EFI_NATIVE_INTERFACE, &g_in_smm),
      EFI_SUCCESS);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  EXPECT_TRUE(Fw().HandlesWith(kSharedListGuid).empty());
  for (const auto &call : Fw().Calls("LocateProtocol")) {
    EXPECT_EQ(call.Args.find("SharedList"), std::string::npos) << call.Args;
  }
  // Nor an ExitBootServices event: the SMM side has no boot services to leave.
  EXPECT_TRUE(ExitBootServicesEvents().empty());
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(smm, const_cast<EFI_GUID *>(&kSmmBaseGuid), &g_in_smm), EFI_SUCCESS);
}

}  // namespace
