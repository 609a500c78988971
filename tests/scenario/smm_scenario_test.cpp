// The driver on a board with SMM: a combined driver is loaded once as a
// boot-service image and once as an SMM image.
#include <gtest/gtest.h>

#include "support/driver_scenario.h"

namespace {

sim::BoardOptions WithSmm() {
  sim::BoardOptions options;
  options.smm = true;
  return options;
}

class SmmScenario : public test::DriverScenario {
 protected:
  SmmScenario() : DriverScenario(WithSmm()) {}
};

// Every call of the SMM copy's entry is made in SMM and none of the
// boot-service copy's; the boot-service copy keeps serving.
TEST_F(SmmScenario, TheDriverLoadsAsADxeAndAsAnSmmImage) {
  EFI_HANDLE dxe = nullptr, smm = nullptr;
  ASSERT_EQ(LoadAndStart(&dxe), EFI_SUCCESS);
  const size_t dxe_calls = Fw().CallLog().size();
  // The launch protocol is already published, so this copy refuses to serve
  // a second time and is unloaded.
  EXPECT_EQ(LoadAndStartAs(sim::ImageKind::SmmDriver, &smm), EFI_ALREADY_STARTED);
  const auto &log = Fw().CallLog();
  ASSERT_GT(log.size(), dxe_calls + 1);
  for (size_t i = 0; i < log.size(); i++) {
    const bool entry_of_smm_copy = i > dxe_calls;  // log[dxe_calls] is the StartImage itself
    EXPECT_EQ(log[i].InSmm, entry_of_smm_copy) << log[i].Service << " #" << log[i].Seq;
  }
  EXPECT_FALSE(Fw().InSmm());
  EXPECT_EQ(Fw().HandlesWith(test::kLaunchGuid), std::vector<EFI_HANDLE>{dxe});
  EXPECT_NE(LocateLaunch(), nullptr);
  ExpectNoDanglingReferences();
}

}  // namespace
