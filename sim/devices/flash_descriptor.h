// The flash descriptor at the start of an SPI flash in descriptor mode: the
// signature and map, the component section (FLCOMP), the regions (FLREGn)
// and the masters' access (FLMSTRn), as the chipset reads them at reset.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline constexpr uint32_t kFlashDescriptorSignature = 0x0FF0A55A;  // FLVALSIG at 0x10
inline constexpr uint32_t kFlashDescriptorBytes = 0x1000;

// Component density codes of FLCOMP: 512 KiB << code, codes 0 to 7.
inline constexpr uint8_t DensityCode(uint32_t bytes) {
  uint8_t code = 0;
  while (code < 8 && (0x80000u << code) != bytes) code++;
  return code;
}

struct FlashRegion {
  uint32_t base;   // byte address, 4 KiB aligned
  uint32_t limit;  // last byte, or below base for an unused region
};

struct FlashDescriptorLayout {
  uint8_t components = 1;  // 1 or 2; FLMAP0 NC is this minus one
  uint8_t density0 = 4;    // FLCOMP bits 3:0
  uint8_t density1 = 0;    // FLCOMP bits 7:4
  // Regions 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform data.
  FlashRegion regions[5] = {{0, 0xFFF}, {0x1000, 0x7FFFFF}, {0xFFF000, 0}, {0xFFF000, 0}, {0xFFF000, 0}};
  // Host (BIOS) master: read access in 23:16, write access in 31:24, one
  // bit per region.
  uint32_t flmstr1 = 0x0A0B0000;
  uint32_t flmstr2 = 0x0C0D0000;
  uint32_t flmstr3 = 0x08080118;
};

// Word offsets the map points at (FCBA, FRBA, FMBA in 16-byte units).
inline constexpr uint32_t kComponentSection = 0x30;
inline constexpr uint32_t kRegionSection = 0x40;
inline constexpr uint32_t kMasterSection = 0x60;
inline constexpr uint32_t kStrapSection = 0x100;

std::vector<uint8_t> BuildFlashDescriptor(const FlashDescriptorLayout &layout);
// The FLREG / BFPR encoding of a region: base 14:0 and limit 30:16 in 4 KiB units.
uint32_t EncodeFlashRegion(const FlashRegion &region);

}  // namespace sim
