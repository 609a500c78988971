// A simulated board with the driver module at hand, for scenario tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entry/launch_protocol.h"
#include "launch/launch_package.h"
#include "sim/board/board.h"
#include "support/fault_check.h"

namespace test {

inline constexpr const EFI_GUID &kLaunchGuid = gUpdatePackageLaunchProtocolGuid;
inline constexpr const EFI_GUID &kMarkerGuid = gUpdateLaunchMarkerProtocolGuid;
inline constexpr const EFI_GUID &kLoadedImageGuid = gEfiLoadedImageProtocolGuid;

// Loads a fresh private copy of the driver on `board` (as `kind` when given:
// ImageKind::SmmDriver is the SMM copy of a combined driver, on a board with
// BoardOptions::smm) and starts it. The entry's status; a failed load fails
// the test and is returned. `image`, when given, receives the handle.
inline EFI_STATUS LoadAndStartOn(sim::Board &board, EFI_HANDLE *image = nullptr,
                                 std::optional<sim::ImageKind> kind = std::nullopt,
                                 const std::string &module = ULD_DRIVER_MODULE_PATH) {
  EFI_HANDLE own = nullptr;
  if (image == nullptr) image = &own;
  EFI_STATUS status = kind ? board.LoadDriver(image, module, *kind) : board.LoadDriver(image, module);
  if (EFI_ERROR(status)) {
    ADD_FAILURE() << "LoadDriverModule: " << std::hex << status;
    return status;
  }
  return board.StartDriver(*image);
}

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
    return LoadAndStartOn(board_, image, std::nullopt, module);
  }

  // Loads a fresh copy as `kind` (ImageKind::SmmDriver: the SMM copy of a
  // combined driver, on a board with BoardOptions::smm) and starts it.
  EFI_STATUS LoadAndStartAs(sim::ImageKind kind, EFI_HANDLE *image,
                            const std::string &module = ULD_DRIVER_MODULE_PATH) {
    return LoadAndStartOn(board_, image, kind, module);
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
