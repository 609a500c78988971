// The chipset's SPI flash controller, at offset 0x3800 of the root-complex
// block. It runs one cycle at a time on the SPI bus, either hardware
// sequenced (HSFC.FGO: read, write or erase at FADDR) or software sequenced
// (SSFC.SCGO: an opcode of OPMENU with its OPTYPE, an optional prefix of
// PREOP, an optional data phase). A cycle takes virtual time: SCIP is set
// while it runs, FDONE/CDS when it ends, FCERR (and AEL for an access the
// descriptor forbids) when it is refused or fails. The status bits are
// write-one-to-clear; FGO and SCGO clear themselves. At reset the controller
// reads the flash descriptor from the first component: FDV, the components
// and their densities, the regions (FREGn, BFPR) and the masters' access,
// observable through FDOC/FDOD.
//
// An atomic software cycle (SSFC.ACS) and a hardware write or erase end only
// once the controller, polling the part's status register (0x05) after the
// opcode, reads it not busy. A part that does not drive the data line reads
// 0xFF, busy for ever: SCIP then stays set until Reset().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/spi_flash.h"
#include "sim/devices/sim_bus.h"

namespace sim {

class SpiController : public MmioDevice {
 public:
  static constexpr uint64_t kSize = 0x200;
  static constexpr uint64_t kRcbaOffset = 0x3800;

  static constexpr uint32_t BFPR = 0x00;
  static constexpr uint32_t HSFS =
      0x04;  // 0 FDONE, 1 FCERR, 2 AEL (W1C); 4:3 BERASE, 5 SCIP, 13 FDOPSS, 14 FDV; 15 FLOCKDN
  static constexpr uint32_t HSFC = 0x06;  // 0 FGO, 2:1 FCYCLE, 13:8 FDBC, 15 FSMIE
  static constexpr uint32_t FADDR = 0x08;
  static constexpr uint32_t FDATA0 = 0x10;  // FDATA0..FDATA15, 64 bytes
  static constexpr uint32_t FRAP = 0x50;
  static constexpr uint32_t FREG0 = 0x54;  // FREG0..FREG4
  static constexpr uint32_t PR0 = 0x74;    // PR0..PR4
  static constexpr uint32_t SSFS = 0x90;   // 0 SCIP, 2 CDS, 3 FCERR, 4 AEL (W1C)
  static constexpr uint32_t SSFC = 0x91;   // 24 bits at an odd offset, as the hardware has it:
                                           // 1 SCGO, 2 ACS, 3 SPOP, 6:4 COP, 13:8 DBC, 14 DS, 15 SME, 18:16 SCF
  static constexpr uint32_t PREOP = 0x94;
  static constexpr uint32_t OPTYPE = 0x96;
  static constexpr uint32_t OPMENU = 0x98;  // eight opcodes, 0x98..0x9F
  static constexpr uint32_t FDOC = 0xB0;    // 14:12 FDSS section, 11:2 FDSI dword index
  static constexpr uint32_t FDOD = 0xB4;
  static constexpr uint32_t LVSCC = 0xC4;  // 1:0 BES, 2 WG, 3 WSR, 4 WEWS, 15:8 EO, 23 VCL
  static constexpr uint32_t UVSCC = 0xC8;

  // Time a cycle takes: set-up plus each byte at 20 MHz on the SPI bus.
  static constexpr uint64_t kCycleSetupNs = 1'000;
  static constexpr uint64_t kByteNs = 400;
  // One status read of the controller's own poll.
  static constexpr uint64_t kStatusPollNs = kCycleSetupNs + 2 * kByteNs;

  enum class Fault {
    None,
    NeverIdle,        // SCIP never clears; every start is refused with FCERR
    CycleNeverEnds,   // a started cycle keeps SCIP set for ever
    ErrorEveryCycle,  // every cycle runs its time and ends with FCERR
  };

  struct Cycle {
    bool hardware;
    uint8_t opcode;  // hardware cycles: the opcode the controller issued
    uint32_t address;
    uint32_t bytes;
    bool error;
  };

  // parts[0] is component 1 (the descriptor's), parts[1] component 2.
  SpiController(Bus &bus, std::vector<std::shared_ptr<SpiFlashPart>> parts);

  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t offset, uint32_t width, uint64_t value) override;

  // Reads the descriptor again and returns every register to its reset value.
  void Reset();
  void SetFault(Fault fault) { fault_ = fault; }
  bool DescriptorValid() const { return fdv_; }
  // Cycles started on the SPI bus, in order, for tests.
  const std::vector<Cycle> &Cycles() const { return cycles_; }

 private:
  uint32_t Get(uint32_t offset, uint32_t width) const;
  void Put(uint32_t offset, uint32_t width, uint32_t value);
  uint32_t Descriptor32(uint32_t offset) const;
  void Update();
  void Refresh();
  void StartHardware();
  void StartSoftware();
  // poll: the part whose status the controller polls once the cycle's own
  // bytes are out (nullptr with poll_status: nothing drives the line).
  void Begin(bool hardware, uint64_t duration_ns, std::vector<uint8_t> data, bool error, bool poll_status = false,
             SpiFlashPart *poll = nullptr);
  void Refuse(bool hardware, bool access_error);
  // The component holding a linear address and the address inside it.
  SpiFlashPart *PartAt(uint32_t linear, uint32_t *local) const;
  uint32_t TotalDensity() const;
  // Whether the host master may read (or write) the region holding address.
  bool Allowed(uint32_t linear, bool write) const;

  Bus &bus_;
  std::vector<std::shared_ptr<SpiFlashPart>> parts_;
  std::vector<uint8_t> regs_;
  std::vector<uint8_t> writable_;
  std::vector<uint8_t> w1c_;
  std::vector<uint8_t> descriptor_;
  bool fdv_ = false;
  uint32_t density_[2] = {0, 0};
  Fault fault_ = Fault::None;
  bool busy_ = false;
  bool busy_hardware_ = false;
  bool pending_error_ = false;
  bool poll_status_ = false;
  SpiFlashPart *poll_part_ = nullptr;
  uint64_t end_ns_ = 0;
  std::vector<uint8_t> pending_data_;
  std::vector<Cycle> cycles_;
};

}  // namespace sim
