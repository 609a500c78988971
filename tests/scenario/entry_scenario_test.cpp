// The image entry and the launch protocol's lifecycle on the simulated board.
#include <gtest/gtest.h>

#include <algorithm>

#include "identity/identity_strings.h"
#include "support/call_log.h"
#include "support/driver_scenario.h"

namespace {

using test::DriverScenario;
using test::FindCall;
using test::FindCalls;
using test::kLaunchGuid;
using test::NestedCalls;

class EntryScenario : public DriverScenario {
 protected:
  // The device handle of every registered package list, in database order.
  std::vector<EFI_HANDLE> ListOwners() {
    std::vector<EFI_HANDLE> owners;
    for (const auto &list : board_.Hii().PackageLists()) owners.push_back(list.DriverHandle);
    return owners;
  }
};

TEST_F(EntryScenario, FirstInstanceInstallsTheProtocolOnItsImageHandle) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);

  auto handles = Fw().HandlesWith(kLaunchGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0], image);
  UPDATE_PACKAGE_LAUNCH_INTERFACE *launch = LocateLaunch();
  ASSERT_NE(launch, nullptr);
  EXPECT_NE(launch->LaunchPackage, nullptr);

  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  ASSERT_EQ(HandleProtocol(Bs(), image, &loaded), EFI_SUCCESS);
  EXPECT_NE(loaded->Unload, nullptr);
  // The record is boot-services pool.
  EXPECT_TRUE(Fw().IsLivePool(launch));
}

TEST_F(EntryScenario, StepsRunInTheirFixedOrderBeforeTheDriverEntry) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(board_.LoadDriver(&image, ULD_DRIVER_MODULE_PATH), EFI_SUCCESS);
  Fw().ClearCallLog();
  ASSERT_EQ(board_.StartDriver(image), EFI_SUCCESS);

  // Step 5 looks up the five HII protocols in order, step 16 registers list A
  // and arms its notification, then the driver entry looks for an instance.
  // Steps 4 and earlier look up the SMM base and address conversion first.
  std::vector<sim::CallRecord> locates = FindCalls(Fw(), {"LocateProtocol", "", true});
  while (!locates.empty() && locates.front().Args.find("HiiString") == std::string::npos) {
    locates.erase(locates.begin());
  }
  ASSERT_GE(locates.size(), 6u);
  const char *hii_order[] = {"HiiString", "HiiDatabase", "HiiConfigRouting", "HiiFont", "HiiImage"};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_NE(locates[i].Args.find(hii_order[i]), std::string::npos) << i << ": " << locates[i].Args;
  }
  size_t notify = Fw().IndexOf("RegisterProtocolNotify");
  // Step 4 arms its own notification for the address conversion service.
  while (notify != sim::Firmware::npos && Fw().CallLog()[notify].Args.find("1C2E4602") != std::string::npos) {
    notify = Fw().IndexOf("RegisterProtocolNotify", notify + 1);
  }
  size_t first_launch_lookup = FindCall(Fw(), {"LocateProtocol", "UpdatePackageLaunch"});
  size_t install = Fw().IndexOf("InstallMultipleProtocolInterfaces");
  ASSERT_NE(notify, sim::Firmware::npos);
  ASSERT_NE(install, sim::Firmware::npos);
  EXPECT_LT(Fw().IndexOf("LocateProtocol"), notify);
  EXPECT_LT(notify, first_launch_lookup);
  EXPECT_LT(first_launch_lookup, install);
  EXPECT_EQ(board_.Hii().PackageLists().size(), 2u);
}

TEST_F(EntryScenario, WithNoInstanceAnywhereTheHandleScanIsNotMade) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  EXPECT_EQ(Fw().Count("LocateHandleBuffer"), 0u) << Fw().FormatCallLog();
}

TEST_F(EntryScenario, AFailingStepDoesNotChangeTheResult) {
  board_.Hii().FailNewPackageList(EFI_OUT_OF_RESOURCES);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  EXPECT_TRUE(board_.Hii().PackageLists().empty());
  EXPECT_NE(LocateLaunch(), nullptr);
}

TEST_F(EntryScenario, SecondInstanceIsRefusedTornDownAndLeavesTheFirstServing) {
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  UPDATE_PACKAGE_LAUNCH_INTERFACE *served = LocateLaunch();
  ASSERT_NE(served, nullptr);

  EFI_HANDLE second = nullptr;
  ASSERT_EQ(board_.LoadDriver(&second, ULD_DRIVER_MODULE_PATH), EFI_SUCCESS);
  Fw().ClearCallLog();
  EXPECT_EQ(board_.StartDriver(second), EFI_ALREADY_STARTED);

  // The refused instance scanned the handles, installed nothing and closed
  // the event its step 16 had created.
  EXPECT_GE(Fw().Count("LocateHandleBuffer"), 1u);
  EXPECT_EQ(Fw().Count("InstallMultipleProtocolInterfaces"), 0u);
  EXPECT_GE(Fw().Count("CloseEvent"), 1u);
  // Tear-down undoes; it runs no initialisation step again.
  EXPECT_EQ(FindCalls(Fw(), {"LocateProtocol", "HiiString"}).size(), 1u);
  EXPECT_EQ(Fw().HandlesWith(kLaunchGuid), std::vector<EFI_HANDLE>{first});
  EXPECT_EQ(LocateLaunch(), served);
  EXPECT_FALSE(Fw().IsHandleAlive(second));  // the firmware unloaded it
  // Only the first instance's string lists are left.
  EXPECT_EQ(ListOwners(), (std::vector<EFI_HANDLE>{first, first}));
  ExpectNoDanglingReferences();
  // The handle scan gave back the buffers the firmware handed it.
  for (const sim::Allocation &a : Fw().LiveAllocations()) {
    EXPECT_STRNE(a.Service, "LocateHandleBuffer");
    EXPECT_STRNE(a.Service, "ProtocolsPerHandle");
  }
}

TEST_F(EntryScenario, AnInstanceOnTheDatabasesFirstHandleIsFound) {
  // Another copy's record on the first handle there is: the scan must reach
  // the last handle it looks at, not only the newer ones.
  static UPDATE_PACKAGE_LAUNCH_INTERFACE other = {};
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_GE(count, 2u);
  EFI_HANDLE first = handles[0];
  ASSERT_EQ(Bs()->FreePool(handles), EFI_SUCCESS);
  ASSERT_EQ(Bs()->InstallProtocolInterface(&first, const_cast<EFI_GUID *>(&kLaunchGuid), EFI_NATIVE_INTERFACE, &other),
            EFI_SUCCESS);

  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadAndStart(&image), EFI_ALREADY_STARTED);
  EXPECT_EQ(Fw().HandlesWith(kLaunchGuid), std::vector<EFI_HANDLE>{first});
  ASSERT_EQ(Bs()->UninstallProtocolInterface(first, const_cast<EFI_GUID *>(&kLaunchGuid), &other), EFI_SUCCESS);
}

TEST_F(EntryScenario, UnloadRemovesTheProtocolAndEverythingThatCouldCallBack) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);

  EXPECT_TRUE(Fw().HandlesWith(kLaunchGuid).empty());
  EXPECT_EQ(LocateLaunch(), nullptr);
  ExpectNoDanglingReferences();
  // Installing the watched protocol afterwards must not call into the freed image.
  const EFI_GUID &watched = gWatchedProtocolGuid;
  EFI_HANDLE h = nullptr;
  static int dummy;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&h, FirmwareGuid(watched), EFI_NATIVE_INTERFACE, &dummy), EFI_SUCCESS);
  ASSERT_EQ(Fw().ExitBootServicesNow(), EFI_SUCCESS);
  ExpectNoDanglingReferences();
}

TEST_F(EntryScenario, ReloadAfterUnloadServesAgain) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  // The unload takes the image's string lists with it.
  EXPECT_TRUE(board_.Hii().PackageLists().empty());
  EFI_HANDLE again = nullptr;
  ASSERT_EQ(LoadAndStart(&again), EFI_SUCCESS);
  EXPECT_EQ(Fw().HandlesWith(kLaunchGuid), std::vector<EFI_HANDLE>{again});
  EXPECT_EQ(ListOwners(), (std::vector<EFI_HANDLE>{again, again}));
  ExpectNoDanglingReferences();
}

TEST_F(EntryScenario, UnloadWhileAConsumerHoldsTheProtocolIsRefused) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  EFI_HANDLE consumer = Fw().NewAgentHandle();
  ASSERT_EQ(Fw().OpenBy(image, kLaunchGuid, consumer, EFI_OPEN_PROTOCOL_BY_DRIVER, consumer), EFI_SUCCESS);

  EXPECT_EQ(Bs()->UnloadImage(image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Fw().HandlesWith(kLaunchGuid), std::vector<EFI_HANDLE>{image});
  EXPECT_TRUE(Fw().IsHandleAlive(image));
  ASSERT_NE(LocateLaunch(), nullptr);

  // Once the consumer lets go, the unload goes through.
  ASSERT_EQ(Fw().CloseBy(image, kLaunchGuid, consumer, consumer), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_TRUE(Fw().HandlesWith(kLaunchGuid).empty());
  ExpectNoDanglingReferences();
}

TEST_F(EntryScenario, RefusedInstallationFailsTheEntryAndTearsDown) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(board_.LoadDriver(&image, ULD_DRIVER_MODULE_PATH), EFI_SUCCESS);
  Fw().FailService("InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(board_.StartDriver(image), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Fw().HandlesWith(kLaunchGuid).empty());
  ExpectNoDanglingReferences();
}

// The same driver built with a non-zero revision requirement.
class RevisionGate : public DriverScenario {};

TEST_F(RevisionGate, OlderFirmwareIsRefusedBeforeAnythingRuns) {
  Fw().SetSystemTableRevision((2u << 16) | 60u);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(board_.LoadDriver(&image, ULD_DRIVER_MODULE_REV_PATH), EFI_SUCCESS);
  Fw().ClearCallLog();
  EXPECT_EQ(board_.StartDriver(image), EFI_INCOMPATIBLE_VERSION);
  EXPECT_TRUE(NestedCalls(Fw()).empty()) << "the driver made calls:\n" << Fw().FormatCallLog();
  EXPECT_TRUE(board_.Hii().PackageLists().empty());
  EXPECT_TRUE(Fw().HandlesWith(kLaunchGuid).empty());
}

TEST_F(RevisionGate, FirmwareAtTheRequiredRevisionIsAccepted) {
  Fw().SetSystemTableRevision((2u << 16) | 70u);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadAndStart(&image, ULD_DRIVER_MODULE_REV_PATH), EFI_SUCCESS);
  EXPECT_NE(LocateLaunch(), nullptr);
}

}  // namespace
