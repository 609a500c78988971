// The typed protocol layer over the simulated firmware: the GUID comes from
// the interface type, the interface comes back typed, and NULL on failure.
#include <gtest/gtest.h>

#include <cstring>

#include "entry/launch_protocol.h"
#include "sim/uefi_core/firmware.h"
#include "uefi/uefi.h"

namespace {

// Checks the two halves of typed lookup: the GUID tied to an interface type, and the helpers that
// use it to fetch an interface. The first test compares raw GUID bytes, so a wrong constant cannot
// hide by being used on both sides. The fixture then supplies a simulated firmware whose boot
// services table is passed to the helpers. Success means getting back the address of the installed
// record, and failure means a non-null output turned to null.
TEST(ProtocolTraits, EachTypeCarriesItsRegistryGuid) {
  struct Case {
    const EFI_GUID &Guid;
    // The first three GUID fields are stored little-endian, so 5B1B31A1 reads as A1 31 1B 5B,
    // while the last eight bytes keep their written order.
    uint8_t Bytes[16];  // in memory order
  } const cases[] = {
      {EFI_PROTOCOL_TRAITS<EFI_LOADED_IMAGE_PROTOCOL>::Guid,
       {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
      {EFI_PROTOCOL_TRAITS<EFI_DEVICE_PATH_PROTOCOL>::Guid,
       {0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
      {EFI_PROTOCOL_TRAITS<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::Guid,
       {0x22, 0x5B, 0x4E, 0x96, 0x59, 0x64, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
      {EFI_PROTOCOL_TRAITS<UPDATE_PACKAGE_LAUNCH_INTERFACE>::Guid,
       {0xB2, 0x3B, 0x03, 0x8E, 0x00, 0x8F, 0xF6, 0x4D, 0x8B, 0x21, 0x48, 0x10, 0xEC, 0x73, 0xBA, 0x72}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(std::memcmp(&c.Guid, c.Bytes, 16), 0) << sim::GuidToString(c.Guid);
  }
}

class TypedProtocols : public ::testing::Test {
 protected:
  sim::Firmware fw_;
  EFI_BOOT_SERVICES *Bs() { return fw_.BootServices(); }
};

TEST_F(TypedProtocols, FindTheInterfaceOrLeaveNull) {
  // Static storage outlives the fixture's firmware, which keeps this address. The test compares
  // the address and does not read the contents.
  static UPDATE_PACKAGE_LAUNCH_INTERFACE record;
  // A null handle asks the install call to create a new one.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, FirmwareGuid(gUpdatePackageLaunchProtocolGuid),
                                           EFI_NATIVE_INTERFACE, &record),
            EFI_SUCCESS);
  EFI_HANDLE agent = fw_.NewAgentHandle();

  UPDATE_PACKAGE_LAUNCH_INTERFACE *found = nullptr;
  EXPECT_EQ(HandleProtocol(Bs(), handle, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &record);
  // Cleared between lookups so that a match cannot be left over from the previous call.
  found = nullptr;
  EXPECT_EQ(LocateProtocol(Bs(), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &record);
  found = nullptr;
  EXPECT_EQ(OpenProtocol(Bs(), handle, &found, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(found, &record);

  // A failed lookup never leaves a stale pointer behind.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = reinterpret_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(&record);
  // The handle exists but lacks this protocol, hence unsupported. LocateProtocol searches without
  // a handle and so reports not found instead.
  EXPECT_EQ(HandleProtocol(Bs(), handle, &fs), EFI_UNSUPPORTED);
  EXPECT_EQ(fs, nullptr);
  fs = reinterpret_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(&record);
  EXPECT_EQ(LocateProtocol(Bs(), &fs), EFI_NOT_FOUND);
  EXPECT_EQ(fs, nullptr);
  fs = reinterpret_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(&record);
  EXPECT_EQ(OpenProtocol(Bs(), handle, &fs, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(fs, nullptr);
}

}  // namespace
