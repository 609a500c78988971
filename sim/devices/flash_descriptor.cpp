#include "sim/devices/flash_descriptor.h"

namespace sim {
namespace {
void Put32(std::vector<uint8_t> &b, uint32_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

uint32_t EncodeFlashRegion(const FlashRegion &region) {
  return ((region.base >> 12) & 0x7FFF) | (((region.limit >> 12) & 0x7FFF) << 16);
}

std::vector<uint8_t> BuildFlashDescriptor(const FlashDescriptorLayout &layout) {
  std::vector<uint8_t> b(kFlashDescriptorBytes, 0xFF);
  Put32(b, 0x10, kFlashDescriptorSignature);
  const uint32_t nc = layout.components >= 2 ? 1 : 0;
  // FLMAP0: FCBA, NC, FRBA, NR (five regions); FLMAP1: FMBA, NM, FISBA, ISL; FLMAP2: FMSBA, MSL.
  Put32(b, 0x14, (kComponentSection >> 4) | (nc << 8) | ((kRegionSection >> 4) << 16) | (4u << 24));
  Put32(b, 0x18, (kMasterSection >> 4) | (2u << 8) | ((kStrapSection >> 4) << 16) | (0x12u << 24));
  Put32(b, 0x1C, 0x00000120);
  // FLCOMP: the two densities; read, fast-read, write and erase clocks at 20 MHz.
  Put32(b, kComponentSection, (layout.density0 & 0xFu) | ((layout.density1 & 0xFu) << 4));
  Put32(b, kComponentSection + 4, 0x00000000);  // FLILL: no invalid instructions
  Put32(b, kComponentSection + 8, 0x00000000);  // FLPB
  for (int r = 0; r < 5; r++) {
    Put32(b, kRegionSection + 4 * r, EncodeFlashRegion(layout.regions[r]));
  }
  Put32(b, kMasterSection, layout.flmstr1);
  Put32(b, kMasterSection + 4, layout.flmstr2);
  Put32(b, kMasterSection + 8, layout.flmstr3);
  return b;
}

}  // namespace sim
