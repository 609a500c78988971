// The events the image closes when it goes away: registered, forgotten and
// withdrawn on the simulated firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/driver_globals.h"
#include "core/withdrawal.h"
#include "sim/uefi_core/firmware.h"

namespace {

// Checks which events are still open after registered events are withdrawn, using a simulated
// firmware for each test. SetUp hands that firmware's tables to the driver globals, because
// registration and withdrawal take no firmware argument. The tests then create events, register
// them and withdraw them, and Open tells from the firmware's own event list what was closed.
// TearDown withdraws whatever a test left registered, as the slots are shared by the whole
// process.
class Withdrawal : public ::testing::Test {
 protected:
  void SetUp() override { StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable()); }
  void TearDown() override { WithdrawRegisteredEvents(); }

  EFI_EVENT NewEvent() {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(fw_.BootServices()->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &event), EFI_SUCCESS);
    return event;
  }
  bool Open(EFI_EVENT event) {
    std::vector<sim::EventInfo> live = fw_.LiveEvents();
    // A record marked Dead counts as closed, so an event is open only when it is listed and not
    // dead.
    return std::any_of(live.begin(), live.end(),
                       [event](const sim::EventInfo &e) { return e.Event == event && !e.Dead; });
  }
  sim::Firmware fw_;
};

TEST_F(Withdrawal, ClosesEveryRegisteredEventButTheForgottenOne) {
  EFI_EVENT first = NewEvent(), second = NewEvent(), third = NewEvent();
  ASSERT_EQ(RegisterEventForWithdrawal(first), EFI_SUCCESS);
  ASSERT_EQ(RegisterEventForWithdrawal(second), EFI_SUCCESS);
  ASSERT_EQ(RegisterEventForWithdrawal(third), EFI_SUCCESS);
  ForgetEventForWithdrawal(second);

  WithdrawRegisteredEvents();
  EXPECT_FALSE(Open(first));
  EXPECT_TRUE(Open(second));
  EXPECT_FALSE(Open(third));
  // A forgotten event belongs to its creator again, so the test closes it itself.
  ASSERT_EQ(fw_.BootServices()->CloseEvent(second), EFI_SUCCESS);
}

TEST_F(Withdrawal, RefusesMoreEventsThanItsSlotsAndClosesEveryOneItTook) {
  // Other tests of this process may hold slots; at most 16 are taken.
  std::vector<EFI_EVENT> taken;
  EFI_EVENT refused = nullptr;
  // Seventeen attempts, one more than the 16 slots, force a refusal even when all slots start out
  // free.
  for (int i = 0; i <= 16 && refused == nullptr; i++) {
    EFI_EVENT e = NewEvent();
    if (RegisterEventForWithdrawal(e) == EFI_SUCCESS) {
      taken.push_back(e);
    } else {
      refused = e;
    }
  }
  ASSERT_NE(refused, nullptr);
  EXPECT_LE(taken.size(), 16u);

  WithdrawRegisteredEvents();
  for (EFI_EVENT e : taken) EXPECT_FALSE(Open(e));
  EXPECT_TRUE(Open(refused));
  // The slots are free again.
  EXPECT_EQ(RegisterEventForWithdrawal(refused), EFI_SUCCESS);
  WithdrawRegisteredEvents();
  EXPECT_FALSE(Open(refused));
}

}  // namespace
