#include "sim/board.h"

#include "platform/board_config.h"

namespace sim {
namespace {
constexpr EFI_GUID kUpdateVolumeVendorGuid =
    EFI_GUID_INIT(0x06ED4DD0, 0xFF78, 0x11D3, 0xBD, 0xC4, 0x00, 0xA0, 0xC9, 0x40, 0x53, 0xD1);
// Where the shared boot-script records are found.
constexpr EFI_GUID kBootScriptTokenSpace =
    EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
constexpr UINTN kBootScriptPrivateToken = 0x30000;
constexpr UINTN kBootScriptSmmPrivateToken = 0x30001;
}  // namespace

std::shared_ptr<PcdStore> StockPcdStore() {
  auto store = std::make_shared<PcdStore>();
  // The selected part is remembered across boots, as the platform's PCD
  // storage does for it.
  store->DefineNumber(nullptr, PCD_FLASH_SELECTED_TOKEN, 4, 0, PcdAccess::ReadWrite, PcdLifetime::Persistent);
  store->DefineNumber(&kBootScriptTokenSpace, kBootScriptPrivateToken, 8, 0);
  store->DefineNumber(&kBootScriptTokenSpace, kBootScriptSmmPrivateToken, 8, 0);
  return store;
}

std::vector<uint8_t> VolumePath(uint8_t pci_device, bool marked) {
  DevicePathBuilder path;
  path.PciRoot(0).Pci(pci_device, 0);
  if (marked) {
    path.VendorMessaging(kUpdateVolumeVendorGuid);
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
  firmware_->RegisterGuidName(kBootScriptTokenSpace, "BootScriptSpace");
  pcd_store_ = options.pcd ? options.pcd : StockPcdStore();
  pcd_ = std::make_unique<PcdDatabase>(pcd_store_);
  if (options.install_pcd) {
    pcd_->Install(firmware_->BootServices());
  }
  if (options.smm) {
    smm_ = std::make_unique<Smm>(*firmware_);
  }
}

Board::~Board() {
  // The run ends here; what the board's own teardown does is not the test's.
  firmware_->EndOfRun();
  // Volumes and HII go before the firmware whose tables they were installed in.
  volumes_.clear();
  pcd_.reset();
  hii_.reset();
  smm_.reset();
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

EFI_STATUS Board::LoadDriver(EFI_HANDLE *image, const std::string &module_path, ImageKind kind) {
  ModuleOptions options;
  options.Kind = kind;
  return firmware_->LoadDriverModule(module_path, image, options);
}

EFI_STATUS Board::StartDriver(EFI_HANDLE image) {
  return firmware_->BootServices()->StartImage(image, nullptr, nullptr);
}

}  // namespace sim
