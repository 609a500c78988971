// A simulated board with the driver module at hand, for scenario tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/launch_package.h"
#include "core/launch_protocol.h"
#include "sim/board.h"
#include "support/fault_check.h"

namespace test {

inline constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;
inline constexpr EFI_GUID kMarkerGuid = UPDATE_LAUNCH_MARKER_PROTOCOL_GUID;
inline constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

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
    VOID *interface = nullptr;
    if (EFI_ERROR(Bs()->LocateProtocol(const_cast<EFI_GUID *>(&kLaunchGuid), nullptr, &interface))) {
      return nullptr;
    }
    return static_cast<UPDATE_PACKAGE_LAUNCH_INTERFACE *>(interface);
  }

  // A fault the test provokes on purpose; any other fails the test at its end.
  void ExpectFault(sim::FaultKind kind) { Fw().ExpectFault(kind); }

  void ExpectNoDanglingReferences() {
    EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::DanglingReference).empty()) << Fw().FaultReport();
    EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::DeadNotify).empty()) << Fw().FaultReport();
  }

  sim::Board board_;
};

}  // namespace test
