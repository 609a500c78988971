// The token confirmation walk, with the driver code linked in, against a PCD
// service whose token order is given by the test: the walk stops as soon as
// every token asked about was seen, and ends at its bound when a space leads
// back to itself.
#include <gtest/gtest.h>

#include <vector>

#include "core/driver_globals.h"
#include "flash/flash_internal.h"
#include "flash/pcd_access.h"
#include "sim/uefi_core/firmware.h"
#include "uefi/protocol/pcd.h"

namespace {

const EFI_GUID kSpace = EFI_GUID_INIT(0x7E4D2A10, 0x5C3B, 0x4F21, 0x9A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);

// The space's tokens in the order GetNextToken hands them out; with Cycle
// the last leads back to the first.
struct Walk {
  std::vector<UINTN> Order;
  bool Cycle = false;
  size_t Calls = 0;
};
Walk g_walk;

EFI_STATUS EFIAPI NextToken(const EFI_GUID *, UINTN *Token) {
  g_walk.Calls++;
  const std::vector<UINTN> &Order = g_walk.Order;
  size_t At = 0;
  if (*Token != 0) {
    while (At < Order.size() && Order[At] != *Token) At++;
    if (At == Order.size()) return EFI_NOT_FOUND;
    At++;
    if (At == Order.size() && g_walk.Cycle) At = 0;
  }
  if (At == Order.size()) {
    *Token = 0;
    return EFI_NOT_FOUND;
  }
  *Token = Order[At];
  return EFI_SUCCESS;
}

class PcdConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    g_walk = {};
    protocol_.GetNextToken = NextToken;
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = EFI_PCD_PROTOCOL_GUID;
    ASSERT_EQ(EFI_SUCCESS,
              fw_.BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &protocol_));
    PcdAccessReset();
    StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable());
  }
  void TearDown() override { PcdAccessReset(); }

  sim::Firmware fw_;
  EFI_PCD_PROTOCOL protocol_{};
};

TEST_F(PcdConfirm, OneWalkAnswersForEveryTokenAndStopsOnceAllAreSeen) {
  // Not ascending: the firmware's order need not be.
  g_walk.Order = {9, 3, 0x30000, 7, 0x30001, 12};
  const UINTN Tokens[] = {0x30001, 5, 3};
  EXPECT_EQ(0b101u, PcdSpaceConfirmTokens(&kSpace, Tokens, 3));
  EXPECT_EQ(7u, g_walk.Calls);  // the whole space: 5 is not in it

  g_walk.Calls = 0;
  const UINTN Present[] = {3, 0x30000};
  EXPECT_EQ(0b11u, PcdSpaceConfirmTokens(&kSpace, Present, 2));
  EXPECT_EQ(3u, g_walk.Calls);  // stopped at 0x30000
}

TEST_F(PcdConfirm, TokenZeroAndOversizedListsAreNeverConfirmed) {
  g_walk.Order = {1, 2};
  EXPECT_FALSE(PcdSpaceHasToken(&kSpace, 0));
  const UINTN Many[33] = {1};
  EXPECT_EQ(0u, PcdSpaceConfirmTokens(&kSpace, Many, 33));
  EXPECT_EQ(0u, PcdSpaceConfirmTokens(&kSpace, Many, 0));
  EXPECT_TRUE(PcdSpaceHasToken(&kSpace, 2));
}

TEST_F(PcdConfirm, ASpaceThatLeadsBackToItselfEndsAtTheBound) {
  g_walk.Order = {4, 5, 6};
  g_walk.Cycle = true;
  EXPECT_FALSE(PcdSpaceHasToken(&kSpace, 8));
  EXPECT_EQ(PCD_TOKEN_WALK_LIMIT, g_walk.Calls);
}

// The walk past token 4 answers an error.
EFI_STATUS EFIAPI FailingAfterFour(const EFI_GUID *, UINTN *Token) {
  g_walk.Calls++;
  if (*Token == 4) return EFI_DEVICE_ERROR;
  *Token = 4;
  return EFI_SUCCESS;
}

TEST_F(PcdConfirm, AFailingStepEndsTheWalkAsAbsent) {
  protocol_.GetNextToken = FailingAfterFour;
  const UINTN Tokens[] = {4, 77};
  EXPECT_EQ(0b01u, PcdSpaceConfirmTokens(&kSpace, Tokens, 2));
  EXPECT_EQ(2u, g_walk.Calls);
}

}  // namespace
