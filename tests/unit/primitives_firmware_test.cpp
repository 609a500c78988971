// Primitives that reach the firmware: pool wrappers, the configuration-table
// lookup and the protocol-installation notification.
#include <gtest/gtest.h>

#include <cstring>

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "sim/uefi_core/firmware.h"

namespace {

class FirmwarePrimitives : public ::testing::Test {
 protected:
  // The pool wrappers and lookups take no table argument and work on the stored ones, so these
  // must be this test's tables.
  void SetUp() override { StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable()); }
  sim::Firmware fw_;
};

TEST_F(FirmwarePrimitives, ConfigurationTableHitAndMiss) {
  static int table_a, table_b;
  EFI_GUID a = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);
  // Table a is installed first and shares its first eight bytes with b, so a lookup that compared
  // only that half would return table_a for b.
  EFI_GUID b = a;
  b.Data4[7] = 0xBC;  // differs only in the second half
  ASSERT_EQ(fw_.BootServices()->InstallConfigurationTable(&a, &table_a), EFI_SUCCESS);
  ASSERT_EQ(fw_.BootServices()->InstallConfigurationTable(&b, &table_b), EFI_SUCCESS);

  VOID *found = nullptr;
  EXPECT_EQ(FindConfigurationTable(&b, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table_b);

  EFI_GUID missing = a;
  // The opposite case: the second half still matches a and only the first half differs, so a hit
  // here would mean the first half was ignored.
  missing.Data1 = 0;
  found = &table_a;  // a stale value must not survive a miss
  EXPECT_EQ(FindConfigurationTable(&missing, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

TEST_F(FirmwarePrimitives, PoolWrappersYieldNullOnFailureAndFillOnSuccess) {
  const uint8_t source[5] = {1, 2, 3, 4, 5};
  auto *copy = static_cast<uint8_t *>(PoolAllocBootCopy(sizeof(source), source));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, source, sizeof(source)), 0);
  EXPECT_EQ(fw_.Usage(EfiBootServicesData).PoolBlocks, 1u);
  // 33 is four eight-byte words and one byte more, so a fill by words must also clear the tail.
  auto *zeroed = static_cast<uint8_t *>(PoolAllocBootZeroed(33));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 33; i++) EXPECT_EQ(zeroed[i], 0) << i;
  VOID *runtime = PoolAlloc(EfiRuntimeServicesData, 16);
  EXPECT_EQ(fw_.Usage(EfiRuntimeServicesData).PoolBlocks, 1u);
  EXPECT_EQ(PoolRelease(copy), EFI_SUCCESS);
  EXPECT_EQ(PoolRelease(zeroed), EFI_SUCCESS);
  EXPECT_EQ(PoolRelease(runtime), EFI_SUCCESS);

  // Makes one allocation fail and is therefore set again for the second wrapper. Each wrapper must
  // test for null before it fills or copies.
  fw_.FailAllocation(1);
  EXPECT_EQ(PoolAllocBootZeroed(8), nullptr);
  fw_.FailAllocation(1);
  EXPECT_EQ(PoolAllocBootCopy(sizeof(source), source), nullptr);
  EXPECT_EQ(fw_.LeakReport(), "");
}

// Shared by two tests, so each resets it first. The handler counts through its context pointer,
// which also proves that the context is handed on.
int g_notified;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

TEST_F(FirmwarePrimitives, ProtocolNotificationRunsOnceAtOnceAndOnEachInstall) {
  EFI_GUID watched = EFI_GUID_INIT(0xA1A2A3A4, 0xB1B2, 0xC1C2, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8);
  g_notified = 0;
  VOID *registration = nullptr;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(NotifyOnProtocolInstall(&watched, TPL_CALLBACK, CountNotify, &g_notified, &registration, &event),
            EFI_SUCCESS);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  // The helper signals the event itself once, so a handler must cope with being called while the
  // protocol is still missing.
  EXPECT_EQ(g_notified, 1);  // even though the protocol is not there yet

  static int interface;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(fw_.BootServices()->InstallProtocolInterface(&handle, &watched, EFI_NATIVE_INTERFACE, &interface),
            EFI_SUCCESS);
  // The install call has already run the notification when it returns; the count goes from 1 to 2
  // with no explicit signal from the test.
  EXPECT_EQ(g_notified, 2);
  EXPECT_EQ(fw_.BootServices()->CloseEvent(event), EFI_SUCCESS);
}

TEST_F(FirmwarePrimitives, ProtocolNotificationReportsAFailedCreateEvent) {
  EFI_GUID watched = EFI_GUID_INIT(0xA1A2A3A4, 0xB1B2, 0xC1C2, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8);
  g_notified = 0;
  VOID *registration = nullptr;
  // Starts as a non-null dummy, so the null check below proves that the failing call wrote the
  // out-parameter.
  EFI_EVENT event = reinterpret_cast<EFI_EVENT>(0x1);
  fw_.FailService("CreateEvent", EFI_OUT_OF_RESOURCES);
  // Clears the call log but not the failure just set up, so the zero counts below cover only the
  // call under test.
  fw_.ClearCallLog();

  EXPECT_EQ(NotifyOnProtocolInstall(&watched, TPL_CALLBACK, CountNotify, &g_notified, &registration, &event),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(g_notified, 0);
  // Nothing goes on with a NULL event.
  EXPECT_EQ(fw_.Count("RegisterProtocolNotify"), 0u);
  EXPECT_EQ(fw_.Count("SignalEvent"), 0u);
}

}  // namespace
