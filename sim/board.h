// The simulated board: the machine (bus, flash window with the firmware
// information block), the firmware, and the platform protocols it publishes
// (HII database and strings). Tests and the board simulator start here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/hii_database.h"
#include "sim/info_block.h"
#include "sim/pcd_database.h"
#include "sim/sim_bus.h"
#include "sim/smm.h"
#include "sim/volume.h"

namespace sim {

struct BoardOptions {
  InfoBlockFields info_block;
  bool install_hii = true;
  bool smm = false;  // an SMM core (SMM base protocol, SMST, SMRAM), as on a board with SMM
  FirmwareOptions firmware;
  // The board's PCD storage; nullptr: a fresh StockPcdStore(). Hand the
  // store of one Board to the next to boot the same machine again.
  std::shared_ptr<PcdStore> pcd;
  bool install_pcd = true;
};

// The shipped board's PCDs: PcdFlashSelectedToken (persistent) and the two
// boot-script record addresses.
std::shared_ptr<PcdStore> StockPcdStore();

class Board {
 public:
  explicit Board(const BoardOptions &options = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  Bus &Machine() { return bus_; }
  Firmware &Fw() { return *firmware_; }
  HiiDatabase &Hii() { return *hii_; }
  PcdDatabase &Pcd() { return *pcd_; }
  std::shared_ptr<PcdStore> PcdStorage() { return pcd_store_; }
  EFI_BOOT_SERVICES *Bs() { return firmware_->BootServices(); }
  std::vector<uint8_t> &Flash() { return flash_->Bytes(); }
  // Replaces the information block in the flash image.
  void WriteInfoBlock(const std::vector<uint8_t> &block);

  // A new volume on a new handle; with the vendor node when marked.
  Volume &AddVolume(const std::vector<uint8_t> &device_path);
  Volume &AddMarkedVolume(uint8_t pci_device = 0x1D);

  // Maps a private copy of the host driver module and starts it.
  EFI_STATUS LoadDriver(EFI_HANDLE *image, const std::string &module_path);
  // As above, loaded as `kind`: ImageKind::SmmDriver loads it into SMM as a
  // combined driver's SMM copy (needs BoardOptions::smm).
  EFI_STATUS LoadDriver(EFI_HANDLE *image, const std::string &module_path, ImageKind kind);
  Smm *SmmCore() { return smm_.get(); }  // nullptr without BoardOptions::smm
  EFI_STATUS StartDriver(EFI_HANDLE image);

 private:
  Bus bus_;
  std::shared_ptr<MemoryRegion> flash_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<HiiDatabase> hii_;
  std::shared_ptr<PcdStore> pcd_store_;
  std::unique_ptr<PcdDatabase> pcd_;
  std::unique_ptr<Smm> smm_;
  std::vector<std::unique_ptr<Volume>> volumes_;
};

// The device path of a volume on a PCI device, carrying the update vendor
// node when marked.
std::vector<uint8_t> VolumePath(uint8_t pci_device, bool marked);

}  // namespace sim
