#include "sim/uefi_core/device_path_builder.h"

namespace sim {

// ---- DevicePathBuilder -----------------------------------------------------

namespace {
void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Put64(std::vector<uint8_t> &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutGuid(std::vector<uint8_t> &b, const EFI_GUID &g) {
  Put32(b, g.Data1);
  Put16(b, g.Data2);
  Put16(b, g.Data3);
  b.insert(b.end(), g.Data4, g.Data4 + 8);
}
}  // namespace

DevicePathBuilder &DevicePathBuilder::Pci(uint8_t Device, uint8_t Function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device});
}

DevicePathBuilder &DevicePathBuilder::Acpi(uint32_t Hid, uint32_t Uid) {
  std::vector<uint8_t> p;
  Put32(p, Hid);
  Put32(p, Uid);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, p);
}

// EISA id "PNP0A03": compressed vendor letters in the low word, product in the high word.
DevicePathBuilder &DevicePathBuilder::PciRoot(uint32_t Uid) { return Acpi(0x0A0341D0u, Uid); }

DevicePathBuilder &DevicePathBuilder::VendorMessaging(const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> p;
  PutGuid(p, Guid);
  p.insert(p.end(), Data.begin(), Data.end());
  return Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, p);
}

DevicePathBuilder &DevicePathBuilder::HardDrive(uint32_t PartitionNumber, uint64_t Start, uint64_t Size,
                                                const uint8_t (&Signature)[16], uint8_t MbrType,
                                                uint8_t SignatureType) {
  std::vector<uint8_t> p;
  Put32(p, PartitionNumber);
  Put64(p, Start);
  Put64(p, Size);
  p.insert(p.end(), Signature, Signature + 16);
  p.push_back(MbrType);
  p.push_back(SignatureType);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p);
}

DevicePathBuilder &DevicePathBuilder::FilePath(std::u16string_view Path) {
  std::vector<uint8_t> p;
  for (char16_t c : Path) Put16(p, c);
  Put16(p, 0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p);
}

DevicePathBuilder &DevicePathBuilder::EndInstance() {
  return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {});
}

DevicePathBuilder &DevicePathBuilder::End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

DevicePathBuilder &DevicePathBuilder::Node(uint8_t Type, uint8_t SubType, const std::vector<uint8_t> &Payload) {
  return RawNode(Type, SubType, uint16_t(4 + Payload.size()), Payload);
}

DevicePathBuilder &DevicePathBuilder::RawNode(uint8_t Type, uint8_t SubType, uint16_t Length,
                                              const std::vector<uint8_t> &Payload) {
  mBytes.push_back(Type);
  mBytes.push_back(SubType);
  Put16(mBytes, Length);
  mBytes.insert(mBytes.end(), Payload.begin(), Payload.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::RawBytes(const std::vector<uint8_t> &Bytes) {
  mBytes.insert(mBytes.end(), Bytes.begin(), Bytes.end());
  return *this;
}

}  // namespace sim
