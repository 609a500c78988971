// The platform steps of a combined driver on a board with SMM: the same
// driver loaded once as a DXE image and once into SMM, as on a real board.
// Inside SMM nothing is registered for conversion, no shared list is looked
// up, and the variable step waits for the SMM variable service.
#include <gtest/gtest.h>

#include "platform/shared_list.h"
#include "platform/variable_service.h"
#include "sim/services/address_conversion.h"
#include "support/driver_scenario.h"

namespace {

constexpr EFI_GUID kSharedListGuid = SHARED_LIST_PROTOCOL_GUID;
constexpr EFI_GUID kSmmVariableGuid = SMM_VARIABLE_SERVICE_PROTOCOL_GUID;

sim::BoardOptions WithSmm() {
  sim::BoardOptions options;
  options.smm = true;
  return options;
}

class PlatformSmm : public test::DriverScenario {
 protected:
  PlatformSmm() : DriverScenario(WithSmm()) {
    Fw().RegisterGuidName(kSharedListGuid, "SharedList");
    Fw().RegisterGuidName(kSmmVariableGuid, "SmmVariable");
  }
  EFI_STATUS StartSmmCopy(EFI_HANDLE *image) {
    EFI_STATUS status = board_.LoadDriver(image, ULD_DRIVER_MODULE_PATH, sim::ImageKind::SmmDriver);
    if (EFI_ERROR(status)) return status;
    return board_.StartDriver(*image);
  }
  size_t Calls(const char *service, const char *arg) {
    size_t n = 0;
    for (const auto &c : Fw().Calls(service)) n += c.Args.find(arg) != std::string::npos ? 1 : 0;
    return n;
  }
  sim::AddressConversion conversion_;
};

TEST_F(PlatformSmm, TheSmmCopyRegistersNothingAndSharesNoList) {
  ASSERT_EQ(conversion_.Install(Bs()), EFI_SUCCESS);
  EFI_HANDLE dxe = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);
  ASSERT_EQ(Fw().HandlesWith(kSharedListGuid).size(), 1u);
  Fw().ClearCallLog();

  EFI_HANDLE smm = nullptr;
  // The DXE copy serves the launch protocol, so the SMM copy's entry is refused
  // and its tear-down runs.
  EXPECT_EQ(StartSmmCopy(&smm), EFI_ALREADY_STARTED);
  EXPECT_EQ(Fw().Count("AC.RegisterAddress"), 0u);
  EXPECT_EQ(Fw().Count("AC.UnregisterAddress"), 0u);
  EXPECT_EQ(Calls("LocateProtocol", "AddressConversion"), 0u);
  EXPECT_EQ(Calls("LocateProtocol", "SharedList"), 0u);
  EXPECT_EQ(Calls("RegisterProtocolNotify", "AddressConversion"), 0u);
  EXPECT_EQ(Fw().Count("CreateEventEx"), 0u);  // no ExitBootServices event in SMM
  EXPECT_EQ(Fw().HandlesWith(kSharedListGuid).size(), 1u);
  // The variable step looked for the SMM service, then asked to hear of it,
  // and the tear-down took that back (the boot script's SmmReadyToLock
  // notification is another step's).
  EXPECT_EQ(Calls("SMM.SmmLocateProtocol", "SmmVariable"), 1u);
  EXPECT_EQ(Calls("SMM.SmmRegisterProtocolNotify", "SmmVariable"), 2u);
  EXPECT_EQ(Calls("SMM.SmmRegisterProtocolNotify", "SmmVariable cancel"), 1u);

  // Installing the service later calls nothing in the refused copy.
  static int service;
  EFI_HANDLE handle = nullptr;
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(board_.SmmCore()->InstallProtocol(&handle, kSmmVariableGuid, &service), EFI_SUCCESS);
  }
  EXPECT_EQ(Calls("SMM.SmmLocateProtocol", "SmmVariable"), 1u);
}

TEST_F(PlatformSmm, ASuccessfulSmmCopyPicksUpTheVariableServiceWhenItArrives) {
  EFI_HANDLE smm = nullptr;
  ASSERT_EQ(StartSmmCopy(&smm), EFI_SUCCESS);  // no DXE copy runs yet
  EXPECT_EQ(Calls("SMM.SmmLocateProtocol", "SmmVariable"), 1u);
  ASSERT_EQ(Calls("SMM.SmmRegisterProtocolNotify", "SmmVariable"), 1u);
  EXPECT_TRUE(Fw().HandlesWith(kSharedListGuid).empty());

  static int service;
  EFI_HANDLE handle = nullptr;
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(board_.SmmCore()->InstallProtocol(&handle, kSmmVariableGuid, &service), EFI_SUCCESS);
  }
  // The notification looked it up, and stays registered.
  const auto lookups = Fw().Calls("SMM.SmmLocateProtocol");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].Status, EFI_SUCCESS);
  EXPECT_EQ(Calls("SMM.SmmRegisterProtocolNotify", "cancel"), 0u);
}

TEST_F(PlatformSmm, WithTheVariableServiceAlreadyThereNoNotificationIsRegistered) {
  static int service;
  EFI_HANDLE handle = nullptr;
  {
    sim::Smm::Scope in_smm;
    ASSERT_EQ(board_.SmmCore()->InstallProtocol(&handle, kSmmVariableGuid, &service), EFI_SUCCESS);
  }
  EFI_HANDLE smm = nullptr;
  ASSERT_EQ(StartSmmCopy(&smm), EFI_SUCCESS);
  EXPECT_EQ(Calls("SMM.SmmRegisterProtocolNotify", "SmmVariable"), 0u);
}

}  // namespace
