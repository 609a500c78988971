// Every test that runs the simulated firmware fails when the firmware
// recorded a fault the test did not declare with Firmware::ExpectFault. The
// check runs by itself when a firmware ends (fault_check.cpp installs it);
// CheckNoUndeclaredFaults checks in the middle of a test.
#pragma once

#include <gtest/gtest.h>

#include "sim/uefi_core/firmware.h"

namespace test {

inline void CheckNoUndeclaredFaults(sim::Firmware &fw) {
  const std::string report = fw.UndeclaredFaults();
  EXPECT_TRUE(report.empty()) << report;
}

}  // namespace test
