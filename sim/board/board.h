// The simulated board: the machine (bus, chipset models, flash window with
// the firmware information block), the firmware, and the platform protocols
// it publishes (HII database and strings). Tests and the board simulator
// start here.
//
// The chipset: the LPC bridge at 0:31.0 with the ACPI PM timer behind
// PMBASE/ACPI_CNTL and the root-complex block behind RCBA; the SPI
// controller at RCBA + 0x3800 with its flash parts; optionally a
// memory-mapped flash part answering in the flash window. The firmware's
// GCD map holds the board's MMIO ranges (flash window, PCI Express
// configuration space, root-complex block), as a real platform adds them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/uefi_core/device_path_builder.h"
#include "sim/devices/flash_descriptor.h"
#include "sim/devices/lpc_bridge.h"
#include "sim/devices/mapped_flash.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/root_complex.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/spi_flash.h"
#include "sim/uefi_core/firmware.h"
#include "sim/services/hii_database.h"
#include "sim/board/info_block.h"
#include "sim/services/pcd_database.h"
#include "sim/services/s3_save_state.h"
#include "sim/devices/sim_bus.h"
#include "sim/services/smm.h"
#include "sim/services/volume.h"

namespace sim {

struct SpiBoardOptions {
  // One SPI part per component, by name from SpiPartTable(); empty: none.
  std::vector<std::string> parts = {"W25Q64"};
  // Parts described by their identification and density, fitted after the
  // named ones (a board of parts SpiPartTable() does not list).
  std::vector<SpiPartInfo> described_parts;
  // A descriptor at the start of the first part (descriptor mode, FDV).
  bool descriptor = true;
  // Its layout; components and densities follow the parts unless
  // layout_as_given is set.
  FlashDescriptorLayout layout = {
      1, 4, 0, {{0x000000, 0x000FFF}, {0x200000, 0x7FFFFF}, {0x001000, 0x1FFFFF}, {0xFFF000, 0}, {0xFFF000, 0}}};
  bool layout_as_given = false;
  SpiController::Fault fault = SpiController::Fault::None;
  bool parts_answer = true;
};

struct BoardOptions {
  InfoBlockFields info_block;
  bool install_hii = true;
  bool smm = false;  // an SMM core (SMM base protocol, SMST, SMRAM), as on a board with SMM
  // The platform keeps the S3 boot script itself and publishes
  // EFI_S3_SAVE_STATE_PROTOCOL from the start (see sim/services/s3_save_state.h).
  bool s3_save_state = false;
  FirmwareOptions firmware;
  // The board's PCD storage; nullptr: a fresh StockPcdStore(). Hand the
  // store of one Board to the next to boot the same machine again.
  std::shared_ptr<PcdStore> pcd;
  bool install_pcd = true;
  // The TSC rate of the board's processor.
  uint64_t tsc_hz = 2'000'000'000;
  // Virtual time one PAUSE takes. A wait that runs into its bound spins
  // through the whole budget: a test of a stuck device makes each pause long.
  uint64_t pause_ns = 10;
  // Virtual time a port access, a memory-mapped device access and an RDTSC
  // take. Chosen, not measured: legacy port I/O through the PCH (the PM timer
  // read among it) costs about a microsecond on real chipsets, an uncached
  // read of a chipset register a few hundred nanoseconds, RDTSC some tens of
  // cycles.
  uint64_t io_access_ns = 1000;
  uint64_t mmio_access_ns = 250;
  uint64_t tsc_read_ns = 20;
  // Where the PM timer's count stands at reset: a real board's is wherever
  // the chipset's power-up left it, its ticks out of step with the TSC.
  // Unset: the count and the tick's phase against the clock are drawn from
  // pm_timer_seed, so a test sees the same phase on every run.
  std::optional<uint32_t> pm_timer_start;
  uint64_t pm_timer_seed = 0x243F6A8885A308D3;
  // Unmaskable stalls (SMIs) placed in the run.
  std::vector<SmiStall> smis;
  // The LPC bridge as firmware before the driver left it: ACPI decode on
  // at 0x400, the root-complex block enabled at 0xFED1C000.
  LpcOptions lpc = {0x8086, 0x2918, 0x02, 0x0401, 0x80, 0x00, 0xFED1C001};
  SpiBoardOptions spi;
  // A memory-mapped flash part in the window, by name from
  // MappedPartTable(); empty: the window is plain read-only bytes.
  std::string mapped_part;
  // Instead of a named one, a part described by its codes and size.
  std::optional<MappedPartInfo> described_mapped_part;
  bool mapped_part_answers = true;
  // The board's MMIO ranges in the GCD map (off: a platform that adds none).
  bool add_gcd_mmio = true;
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

  // The chipset models.
  LpcBridge &Lpc() { return *lpc_; }
  PmTimer &Timer() { return *timer_; }
  RootComplexBlock &Rcrb() { return *rcrb_; }
  SpiController &Spi() { return *spi_; }
  // nullptr when the component is not fitted.
  SpiFlashPart *SpiPart(size_t component) {
    return component < spi_parts_.size() ? spi_parts_[component].get() : nullptr;
  }
  MappedFlashPart *MappedPart() { return mapped_.get(); }

  // The processor's mapping after SetVirtualAddressMap: memory-mapped
  // devices in the runtime ranges of map answer at VirtualStart and nowhere
  // else; a later access at a physical address is a fault.
  void ApplyVirtualMap(const std::vector<EFI_MEMORY_DESCRIPTOR> &map);

  // A new volume on a new handle; with the vendor node when marked.
  Volume &AddVolume(const std::vector<uint8_t> &device_path);
  Volume &AddMarkedVolume(uint8_t pci_device = 0x1D);

  // Maps a private copy of the host driver module and starts it.
  EFI_STATUS LoadDriver(EFI_HANDLE *image, const std::string &module_path);
  // As above, loaded as `kind`: ImageKind::SmmDriver loads it into SMM as a
  // combined driver's SMM copy (needs BoardOptions::smm).
  EFI_STATUS LoadDriver(EFI_HANDLE *image, const std::string &module_path, ImageKind kind);
  Smm *SmmCore() { return smm_.get(); }  // nullptr without BoardOptions::smm
  // nullptr without BoardOptions::s3_save_state
  PlatformBootScript *SaveState() { return save_state_.get(); }
  EFI_STATUS StartDriver(EFI_HANDLE image);

 private:
  class FirmwareClock;
  void AddMmioRange(uint64_t base, uint64_t length);

  Bus bus_;
  std::shared_ptr<MemoryRegion> flash_;
  std::shared_ptr<MappedFlashPart> mapped_;
  std::shared_ptr<PmTimer> timer_;
  std::shared_ptr<RootComplexBlock> rcrb_;
  std::vector<std::shared_ptr<SpiFlashPart>> spi_parts_;
  std::shared_ptr<SpiController> spi_;
  std::shared_ptr<LpcBridge> lpc_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<FirmwareClock> clock_;
  std::unique_ptr<HiiDatabase> hii_;
  std::shared_ptr<PcdStore> pcd_store_;
  std::unique_ptr<PcdDatabase> pcd_;
  std::unique_ptr<Smm> smm_;
  std::unique_ptr<PlatformBootScript> save_state_;
  std::vector<std::unique_ptr<Volume>> volumes_;
};

// The device path of a volume on a PCI device, carrying the update vendor
// node when marked.
std::vector<uint8_t> VolumePath(uint8_t pci_device, bool marked);

}  // namespace sim
