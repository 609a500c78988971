// A simulated board with the driver module at hand, for scenario tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "launch/launch_package.h"
#include "entry/launch_protocol.h"
#include "sim/board/board.h"
#include "support/fault_check.h"

namespace test {

inline constexpr const EFI_GUID &kLaunchGuid = gUpdatePackageLaunchProtocolGuid;
inline constexpr const EFI_GUID &kMarkerGuid = gUpdateLaunchMarkerProtocolGuid;
inline constexpr const EFI_GUID &kLoadedImageGuid = gEfiLoadedImageProtocolGuid;

class DriverScenario : public ::testing::Test {
 protected:
  explicit DriverScenario(const sim::BoardOptions &options = {}) : board_(options) {
    Fw().RegisterGuidName(kLaunchGuid, "UpdatePackageLaunch");
    Fw().RegisterGuidName(kMarkerGuid, "UpdateLaunchMarker");
  }

  sim::Firmware &Fw() { return board_.Fw(); }
  EFI_BOOT_SERVICES *Bs() { return board_.Bs(); }

  // Loads and starts a fresh private copy of the driver.
  EFI_STATUS LoadAndStart(EFI_HANDLE *image, const std::string &module = ULD_DRIVER_MODULE_PATH) {
    EFI_STATUS status = board_.LoadDriver(image, module);
    if (EFI_ERROR(status)) {
      ADD_FAILURE() << "LoadDriverModule: " << std::hex << status;
      return status;
    }
    return board_.StartDriver(*image);
  }

  // Loads a fresh copy as `kind` (ImageKind::SmmDriver: the SMM copy of a
  // combined driver, on a board with BoardOptions::smm) and starts it.
  EFI_STATUS LoadAndStartAs(sim::ImageKind kind, EFI_HANDLE *image,
                            const std::string &module = ULD_DRIVER_MODULE_PATH) {
    EFI_STATUS status = board_.LoadDriver(image, module, kind);
    if (EFI_ERROR(status)) {
      ADD_FAILURE() << "LoadDriverModule: " << std::hex << status;
      return status;
    }
    return board_.StartDriver(*image);
  }

  UPDATE_PACKAGE_LAUNCH_INTERFACE *LocateLaunch() {
    UPDATE_PACKAGE_LAUNCH_INTERFACE *launch = nullptr;
    LocateProtocol(Bs(), &launch);
    return launch;
  }

  void ExpectNoDanglingReferences() {
    EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::DanglingReference).empty()) << Fw().FaultReport();
    EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::DeadNotify).empty()) << Fw().FaultReport();
  }

  sim::Board board_;
};

}  // namespace test
