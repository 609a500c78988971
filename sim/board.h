// The simulated board: the machine (bus, flash window with the firmware
// information block), the firmware, and the platform protocols it publishes
// (HII database and strings). Tests and the board simulator start here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/device_path_builder.h"
#include "sim/firmware.h"
#include "sim/hii_database.h"
#include "sim/info_block.h"
#include "sim/sim_bus.h"
#include "sim/volume.h"

namespace sim {

struct BoardOptions {
  InfoBlockFields info_block;
  bool install_hii = true;
  FirmwareOptions firmware;
};

class Board {
 public:
  explicit Board(const BoardOptions &options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  Bus &Machine() { return bus_; }
  Firmware &Fw() { return *firmware_; }
  HiiDatabase &Hii() { return *hii_; }
  EFI_BOOT_SERVICES *Bs() { return firmware_->BootServices(); }
  std::vector<uint8_t> &Flash() { return flash_->Bytes(); }
  // Replaces the information block in the flash image.
  void WriteInfoBlock(const std::vector<uint8_t> &block);

  // A new volume on a new handle; with the vendor node when marked.
  Volume &AddVolume(const std::vector<uint8_t> &device_path);
  Volume &AddMarkedVolume(uint8_t pci_device = 0x1D);

  // Maps a private copy of the host driver module and starts it.
  EFI_STATUS LoadDriver(EFI_HANDLE *image, const std::string &module_path);
  EFI_STATUS StartDriver(EFI_HANDLE image);

 private:
  Bus bus_;
  std::shared_ptr<MemoryRegion> flash_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<HiiDatabase> hii_;
  std::vector<std::unique_ptr<Volume>> volumes_;
};

// The device path of a volume on a PCI device, carrying the update vendor
// node when marked.
std::vector<uint8_t> VolumePath(uint8_t pci_device, bool marked);

}  // namespace sim
