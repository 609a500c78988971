// Builds device-path bytes node by node, to place volumes and images in the
// simulation and in tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

// Builds device-path bytes node by node. Bytes() returns them as they stand;
// nothing is appended automatically, so malformed paths can be made too.
class DevicePathBuilder {
 public:
  DevicePathBuilder &Pci(uint8_t Device, uint8_t Function);
  DevicePathBuilder &Acpi(uint32_t Hid, uint32_t Uid);
  DevicePathBuilder &PciRoot(uint32_t Uid = 0);  // ACPI PNP0A03
  DevicePathBuilder &VendorMessaging(const EFI_GUID &Guid, const std::vector<uint8_t> &Data = {});
  // SignatureType 2 (GUID) with MBR type 2 (GPT) by default.
  DevicePathBuilder &HardDrive(uint32_t PartitionNumber, uint64_t Start, uint64_t Size, const uint8_t (&Signature)[16],
                               uint8_t MbrType = 2, uint8_t SignatureType = 2);
  DevicePathBuilder &FilePath(std::u16string_view Path);
  DevicePathBuilder &EndInstance();
  DevicePathBuilder &End();
  // A node whose Length field is 4 + Payload.size().
  DevicePathBuilder &Node(uint8_t Type, uint8_t SubType, const std::vector<uint8_t> &Payload);
  // A node with any Length field, whatever the payload (for malformed paths).
  DevicePathBuilder &RawNode(uint8_t Type, uint8_t SubType, uint16_t Length, const std::vector<uint8_t> &Payload);
  DevicePathBuilder &RawBytes(const std::vector<uint8_t> &Bytes);

  const std::vector<uint8_t> &Bytes() const { return mBytes; }

 private:
  std::vector<uint8_t> mBytes;
};

}  // namespace sim
