#include "sim/board.h"

#include "core/launch_package.h"
#include "platform/board_config.h"

namespace sim {

std::vector<uint8_t> VolumePath(uint8_t pci_device, bool marked) {
  DevicePathBuilder path;
  path.PciRoot(0).Pci(pci_device, 0);
  if (marked) {
    path.VendorMessaging(gUpdateVolumeVendorGuid);
  }
  static const uint8_t kSignature[16] = {0x5A, 0x17, 0x3C, 0x91, 0x02, 0x4E, 0x4B, 0x7D,
                                         0x8E, 0x11, 0x42, 0xA0, 0xC9, 0x40, 0x53, 0xD1};
  path.HardDrive(1, 2048, 0x100000, kSignature).End();
  return path.Bytes();
}

Board::Board(const BoardOptions &options) {
  flash_ = bus_.MapFlash(FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE);
  WriteInfoBlock(BuildInfoBlock(options.info_block));
  firmware_ = std::make_unique<Firmware>(options.firmware);
  // One virtual clock for the firmware's timers and the machine's TSC.
  firmware_->AddTimeListener([this](uint64_t now_ns) { bus_.SyncNs(now_ns); });
  hii_ = std::make_unique<HiiDatabase>(firmware_->BootServices());
  if (options.install_hii) {
    hii_->Install(firmware_->BootServices());
  }
}

Board::~Board() {
  // The run ends here; what the board's own teardown does is not the test's.
  firmware_->EndOfRun();
  // Volumes and HII go before the firmware whose tables they were installed in.
  volumes_.clear();
  hii_.reset();
  firmware_.reset();
}

void Board::WriteInfoBlock(const std::vector<uint8_t> &block) {
  auto &bytes = flash_->Bytes();
  const uint64_t offset = FIRMWARE_INFO_BLOCK_ADDRESS - FLASH_WINDOW_BASE;
  for (size_t i = 0; i < block.size() && offset + i < bytes.size(); i++) {
    bytes[offset + i] = block[i];
  }
}

Volume &Board::AddVolume(const std::vector<uint8_t> &device_path) {
  volumes_.push_back(std::make_unique<Volume>());
  Volume &v = *volumes_.back();
  v.Install(firmware_->BootServices(), device_path);
  return v;
}

Volume &Board::AddMarkedVolume(uint8_t pci_device) { return AddVolume(VolumePath(pci_device, true)); }

EFI_STATUS Board::LoadDriver(EFI_HANDLE *image, const std::string &module_path) {
  return firmware_->LoadDriverModule(module_path, image);
}

EFI_STATUS Board::StartDriver(EFI_HANDLE image) {
  return firmware_->BootServices()->StartImage(image, nullptr, nullptr);
}

}  // namespace sim
