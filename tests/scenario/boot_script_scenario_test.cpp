// The boot script's initialisation step on the simulated board.
#include <gtest/gtest.h>

#include "bootscript/boot_script_format.h"
#include "support/driver_scenario.h"
#include "uefi/protocol/smm.h"

namespace {

using test::DriverScenario;

constexpr EFI_GUID kDxeSmmReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;

size_t ReadyToLockNotifies(sim::Firmware &fw) {
  size_t n = 0;
  for (const auto &notify : fw.ProtocolNotifies()) {
    if (sim::GuidEquals(notify.Protocol, kDxeSmmReadyToLock)) n++;
  }
  return n;
}

class BootScriptScenario : public DriverScenario {};

TEST_F(BootScriptScenario, LoadingCreatesTheRecordAndArmsTheReadyToLockNotification) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  // One page for the record, four for the table that the stock board's SPI
  // set-up opened with its entries, and the lock box message buffer.
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).Pages, 5u);
  EXPECT_EQ(Fw().Usage(EfiACPIMemoryNVS).PoolBytes, 80u);
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 1u);
  for (const auto &a : Fw().LiveAllocations()) {
    if (a.Type == EfiACPIMemoryNVS) {
      EXPECT_LT(a.Address + a.Bytes, 0x100000001ull);
    }
  }
}

TEST_F(BootScriptScenario, UnloadWithdrawsTheNotificationSoTheLockCannotCallIntoAFreedImage) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(ReadyToLockNotifies(Fw()), 0u);
  static int marker;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(
      Bs()->InstallProtocolInterface(&h, const_cast<EFI_GUID *>(&kDxeSmmReadyToLock), EFI_NATIVE_INTERFACE, &marker),
      EFI_SUCCESS);
  ExpectNoDanglingReferences();
}

TEST_F(BootScriptScenario, ARefusedSecondInstanceLeavesNoNotificationBehind) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(LoadAndStart(&first), EFI_SUCCESS);
  ASSERT_EQ(LoadAndStart(&second), EFI_ALREADY_STARTED);
  Bs()->UnloadImage(second);
  static int marker;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(
      Bs()->InstallProtocolInterface(&h, const_cast<EFI_GUID *>(&kDxeSmmReadyToLock), EFI_NATIVE_INTERFACE, &marker),
      EFI_SUCCESS);
  ExpectNoDanglingReferences();
}

}  // namespace
