#include "sim/board/board.h"

#include <cstdio>
#include <cstring>

#include "launch/launch_package.h"
#include "flash/flash_device.h"
#include "platform/board_config.h"

namespace sim {
namespace {
// Where the shared boot-script records are found.
constexpr EFI_GUID kBootScriptTokenSpace =
    EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
constexpr UINTN kBootScriptPrivateToken = 0x30000;
constexpr UINTN kBootScriptSmmPrivateToken = 0x30001;
constexpr uint64_t kEcamBytes = 256ULL << 20;

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// splitmix64's finaliser: any seed, well-spread bits.
uint64_t Mix(uint64_t seed) {
  uint64_t z = seed + 0x9E3779B97F4A7C15;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

std::vector<uint8_t> StructBytes(const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

void AddStockSpiCandidate(PcdStore &store, UINTN token, const uint8_t jedec[3]) {
  static constexpr EFI_GUID kPartSpace = FLASH_PART_TOKEN_SPACE_GUID;
  static constexpr EFI_GUID kAccessSpace = FLASH_ACCESS_TOKEN_SPACE_GUID;
  FLASH_PART_RECORD part{};
  part.Type = FlashSpi;
  part.DeviceId = jedec[0] | jedec[1] << 8 | jedec[2] << 16;
  part.BlockSize = 0x10;  // 4 KiB sectors
  part.BlockCount = 2048;
  FLASH_SPI_ACCESS_RECORD access{};
  // Identification, sector erase, read, read status, page program, fast
  // read, block erase, write status.
  const uint8_t menu[8] = {0x9F, 0x20, 0x03, 0x05, 0x02, 0x0B, 0xD8, 0x01};
  std::memcpy(access.OpcodeMenu, menu, sizeof(menu));
  access.OpcodeTypes = 0x7B2C;
  access.PrefixOpcodes = 0x5006;  // write enable, enable status write
  access.IdLength = 3;
  access.EraseBlockSize = 4096;
  store.DefinePointer(&kPartSpace, token, StructBytes(&part, sizeof(part)));
  store.DefinePointer(&kAccessSpace, token, StructBytes(&access, sizeof(access)));
}
}  // namespace

std::shared_ptr<PcdStore> StockPcdStore() {
  auto store = std::make_shared<PcdStore>();
  // The selected part is remembered across boots, as the platform's PCD
  // storage does for it.
  store->DefineNumber(nullptr, PCD_FLASH_SELECTED_TOKEN, 4, 0, PcdAccess::ReadWrite, PcdLifetime::Persistent);
  store->DefineNumber(&kBootScriptTokenSpace, kBootScriptPrivateToken, 8, 0);
  store->DefineNumber(&kBootScriptTokenSpace, kBootScriptSmmPrivateToken, 8, 0);
  // Two SPI candidates: a part this board does not carry, then its W25Q64.
  const uint8_t absent[3] = {0xC2, 0x20, 0x17};
  const uint8_t present[3] = {0xEF, 0x40, 0x17};
  AddStockSpiCandidate(*store, 1, absent);
  AddStockSpiCandidate(*store, 2, present);
  return store;
}

// The machine's clock is the firmware's: a pause or a device wait lets the
// firmware's timers fire, as the timer interrupt does on a real board. With
// the interrupt flag clear the time still passes for the TSC and the
// devices, but the firmware sees it only once interrupts are back on.
class Board::FirmwareClock : public Clock {
 public:
  FirmwareClock(Firmware &firmware, Bus &bus) : firmware_(firmware), bus_(bus) {}
  uint64_t NowNs() const override { return firmware_.NowNs() + deferred_; }
  void Advance(uint64_t ns) override {
    if (!bus_.InterruptsEnabled()) {
      deferred_ += ns;
      return;
    }
    const uint64_t total = deferred_ + ns;
    deferred_ = 0;
    firmware_.AdvanceTime(total);
  }

 private:
  Firmware &firmware_;
  Bus &bus_;
  uint64_t deferred_ = 0;
};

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
  bus_.SetTscHz(options.tsc_hz);
  bus_.SetPauseNs(options.pause_ns);
  bus_.SetAccessNs(options.io_access_ns, options.mmio_access_ns);
  bus_.SetTscReadNs(options.tsc_read_ns);
  for (const SmiStall &smi : options.smis) bus_.ScheduleSmi(smi);

  // Flash window, plain or answering as a memory-mapped part.
  flash_ = std::make_shared<MemoryRegion>(FLASH_WINDOW_SIZE, 0xFF, false);
  std::shared_ptr<MmioDevice> window = flash_;
  if (!options.mapped_part.empty() || options.described_mapped_part) {
    const MappedPartInfo *info =
        options.described_mapped_part ? &*options.described_mapped_part : FindMappedPart(options.mapped_part);
    if (info != nullptr) {
      mapped_ = std::make_shared<MappedFlashPart>(*info, flash_);
      mapped_->SetAnswering(options.mapped_part_answers);
      window = mapped_;
    } else {
      bus_.ReportFault("unknown mapped flash part " + options.mapped_part);
    }
  }
  if (bus_.MapMmio(FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE, window) == kNoRegion) {
    bus_.ReportFault("flash window overlaps another region");
  }
  WriteInfoBlock(BuildInfoBlock(options.info_block));

  // SPI flash parts, the descriptor in the first one, and the controller.
  for (const std::string &name : options.spi.parts) {
    const SpiPartInfo *info = FindSpiPart(name);
    if (info == nullptr) {
      bus_.ReportFault("unknown SPI flash part " + name);
      continue;
    }
    spi_parts_.push_back(std::make_shared<SpiFlashPart>(*info));
    spi_parts_.back()->SetAnswering(options.spi.parts_answer);
  }
  for (const SpiPartInfo &info : options.spi.described_parts) {
    spi_parts_.push_back(std::make_shared<SpiFlashPart>(info));
    spi_parts_.back()->SetAnswering(options.spi.parts_answer);
  }
  if (options.spi.descriptor && !spi_parts_.empty()) {
    FlashDescriptorLayout layout = options.spi.layout;
    if (!options.spi.layout_as_given) {
      layout.components = static_cast<uint8_t>(spi_parts_.size() >= 2 ? 2 : 1);
      layout.density0 = DensityCode(spi_parts_[0]->Info().density);
      layout.density1 = spi_parts_.size() >= 2 ? DensityCode(spi_parts_[1]->Info().density) : 0;
    }
    const std::vector<uint8_t> descriptor = BuildFlashDescriptor(layout);
    std::copy(descriptor.begin(), descriptor.end(), spi_parts_[0]->Array().begin());
  }
  spi_ = std::make_shared<SpiController>(bus_, spi_parts_);
  spi_->SetFault(options.spi.fault);
  rcrb_ = std::make_shared<RootComplexBlock>();
  rcrb_->Attach(SpiController::kRcbaOffset, SpiController::kSize, spi_);

  // The LPC bridge decodes the PM timer and the root-complex block.
  timer_ = std::make_shared<PmTimer>(bus_);
  if (options.pm_timer_start) {
    timer_->SetCount(*options.pm_timer_start);
  } else {
    const uint64_t drawn = Mix(options.pm_timer_seed);
    timer_->SetTickPhaseNs(static_cast<uint32_t>(drawn >> 32));
    timer_->SetCount(static_cast<uint32_t>(drawn) & PmTimer::kMask);
  }
  lpc_ = std::make_shared<LpcBridge>(options.lpc, timer_, rcrb_);
  bus_.AddPciFunction(0, 31, 0, lpc_);

  firmware_ = std::make_unique<Firmware>(options.firmware);
  clock_ = std::make_unique<FirmwareClock>(*firmware_, bus_);
  bus_.UseClock(clock_.get());
  auto forward = [this](BusFault kind, const std::string &message) {
    if (firmware_ == nullptr) return;
    firmware_->RecordFault(kind == BusFault::Undecoded ? FaultKind::Undecoded : FaultKind::CallerError,
                           "machine: " + message);
  };
  bus_.SetFaultHandler(forward);
  for (size_t i = 0; i < bus_.Faults().size(); i++) {
    forward(bus_.FaultKinds()[i], bus_.Faults()[i]);
  }

  if (options.add_gcd_mmio) {
    AddMmioRange(FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE);
    AddMmioRange(PCI_EXPRESS_BASE_ADDRESS, kEcamBytes);
    const uint64_t rcba = options.lpc.rcba & 0xFFFFC000u;
    if (rcba != 0) {
      AddMmioRange(rcba, RootComplexBlock::kSize);
    }
    // The platform's own set-up is not the caller's to see.
    firmware_->ClearCallLog();
  }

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
  if (options.s3_save_state) {
    save_state_ = std::make_unique<PlatformBootScript>(*firmware_);
    save_state_->Install();
  }
}

Board::~Board() {
  // The run ends here; what the board's own teardown does is not the test's.
  firmware_->EndOfRun();
  // Volumes, HII and SMM go before the firmware whose tables they were
  // installed in; the machine's clock and faults leave the firmware first.
  volumes_.clear();
  save_state_.reset();
  pcd_.reset();
  hii_.reset();
  smm_.reset();
  bus_.UseClock(nullptr);
  bus_.SetFaultHandler(nullptr);
  firmware_.reset();
}

void Board::AddMmioRange(uint64_t base, uint64_t length) {
  EFI_DXE_SERVICES *ds = firmware_->DxeServices();
  EFI_STATUS status =
      ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base, length, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  if (!EFI_ERROR(status)) {
    status = ds->SetMemorySpaceAttributes(base, length, EFI_MEMORY_UC);
  }
  if (EFI_ERROR(status)) {
    firmware_->RecordFault(FaultKind::CallerError, "board: MMIO range at " + Hex(base) + " not added to the GCD map");
  }
}

void Board::ApplyVirtualMap(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
  std::vector<VirtualRange> ranges;
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      ranges.push_back({d.VirtualStart, d.PhysicalStart, d.NumberOfPages * 4096});
    }
  }
  bus_.SetVirtualRanges(std::move(ranges));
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
