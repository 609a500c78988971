#include "support/fault_check.h"

namespace {

// Installed before any test runs: a firmware that ends with an undeclared
// fault fails the test it belonged to.
const bool kInstalled = [] {
  sim::Firmware::SetEndOfRunCheck([](const std::string &report) {
    ADD_FAILURE() << "the simulated firmware recorded faults the test did not declare:\n" << report;
  });
  return true;
}();

}  // namespace
