/*
 * Simulates serial flash parts against a clock that the caller passes in as now_ns: nothing runs
 * in the background, and finished work is noticed by comparing that time with busy_until_. A part
 * is built from a table entry and starts out erased. Transfer takes a bus cycle through fixed
 * stages: does the part answer, is a WEL clear due, is it busy, and then the opcode. Program and
 * erase change the array at once; StartBusy only delays the moment the part reports ready.
 */
#include "sim/devices/spi_flash.h"

#include <algorithm>

namespace sim {

const std::vector<SpiPartInfo> &SpiPartTable() {
  static const std::vector<SpiPartInfo> kParts = {
      {"W25Q32", {0xEF, 0x40, 0x16}, 4u << 20},      {"W25Q64", {0xEF, 0x40, 0x17}, 8u << 20},
      {"W25Q128", {0xEF, 0x40, 0x18}, 16u << 20},    {"MX25L3205D", {0xC2, 0x20, 0x16}, 4u << 20},
      {"MX25L6406E", {0xC2, 0x20, 0x17}, 8u << 20},  {"MX25L12835F", {0xC2, 0x20, 0x18}, 16u << 20},
      {"SST25VF016B", {0xBF, 0x25, 0x41}, 2u << 20}, {"SST25VF032B", {0xBF, 0x25, 0x4A}, 4u << 20},
      {"N25Q064", {0x20, 0xBA, 0x17}, 8u << 20},     {"GD25Q64", {0xC8, 0x40, 0x17}, 8u << 20},
  };
  return kParts;
}

// The match is exact, case included. The pointer refers to the static table, so it stays valid
// after the call.
const SpiPartInfo *FindSpiPart(const std::string &name) {
  for (const SpiPartInfo &p : SpiPartTable()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

SpiFlashPart::SpiFlashPart(const SpiPartInfo &info) : info_(info), array_(info.density, 0xFF) {}

uint8_t SpiFlashPart::Status(uint64_t now_ns) const {
  // Being const, this can only mask WEL out once the busy time has passed; the next Transfer
  // corrects status_ itself.
  if (now_ns < busy_until_) return static_cast<uint8_t>(status_ | kStatusBusy);
  return static_cast<uint8_t>(wel_clears_when_done_ ? status_ & ~kStatusWel : status_);
}

void SpiFlashPart::StartBusy(uint64_t now_ns, uint64_t duration_ns) {
  busy_until_ = now_ns + duration_ns;
  wel_clears_when_done_ = true;
}

void SpiFlashPart::Erase(uint32_t address, uint32_t size) {
  // The mask aligns the address down and needs a power-of-two size: 0x12345 with size 0x1000 gives
  // 0x12000.
  const uint32_t first = address & ~(size - 1) & (info_.density - 1);
  if (first >= array_.size()) return;
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + size, array_.size());
  std::fill(array_.begin() + first, array_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
}

std::vector<uint8_t> SpiFlashPart::Transfer(uint64_t now_ns, uint8_t opcode, bool has_address, uint32_t address,
                                            const std::vector<uint8_t> &out, size_t in_count) {
  std::vector<uint8_t> in(in_count, 0xFF);
  if (!answering_) {
    return in;
  }
  const bool busy = now_ns < busy_until_;
  // This must run before the opcode is handled, or a second program would still find the WEL of
  // the first.
  if (!busy && wel_clears_when_done_) {
    status_ &= static_cast<uint8_t>(~kStatusWel);
    wel_clears_when_done_ = false;
  }
  const uint32_t a = address & (info_.density - 1);  // address lines above the array wrap
  if (busy && opcode != spi_opcode::kReadStatus) {
    return in;  // a busy part ignores everything but the status read
  }
  switch (opcode) {
    case spi_opcode::kJedecId: {
      // An address phase clocks out the first three bytes of the stream.
      const size_t skipped = has_address ? 3 : 0;
      for (size_t i = 0; i < in_count; i++) {
        const size_t at = skipped + i;
        in[i] = at < info_.jedec_length && at < sizeof info_.jedec ? info_.jedec[at] : 0x00;
      }
      break;
    }
    case spi_opcode::kRead:
      if (has_address) {
        for (size_t i = 0; i < in_count; i++) in[i] = array_[(a + i) & (info_.density - 1)];
      }
      break;
    case spi_opcode::kReadStatus:
      for (size_t i = 0; i < in_count; i++) in[i] = Status(now_ns);
      break;
    case spi_opcode::kWriteEnable:
      status_ |= kStatusWel;
      break;
    case spi_opcode::kWriteDisable:
      status_ &= static_cast<uint8_t>(~kStatusWel);
      break;
    case spi_opcode::kEnableWriteStatus:
      write_status_enabled_ = true;
      break;
    case spi_opcode::kWriteStatus:
      if ((status_ & kStatusWel) != 0 || write_status_enabled_) {
        // 0xBC keeps bits 2 to 5 and 7, so the written byte cannot set the busy bit or WEL. An
        // empty write leaves those bits alone but still uses up the enable.
        if (!out.empty()) status_ = static_cast<uint8_t>((out[0] & 0xBC) | (status_ & kStatusWel));
        status_ &= static_cast<uint8_t>(~kStatusWel);
        write_status_enabled_ = false;
      }
      break;
    case spi_opcode::kPageProgram:
      if (has_address && (status_ & kStatusWel) != 0) {
        // Programming only clears bits; the address wraps within its 256-byte page.
        for (size_t i = 0; i < out.size(); i++) {
          // With a = 0x1FE, four bytes land at 0x1FE, 0x1FF, 0x100 and 0x101.
          const uint32_t at = (a & ~0xFFu) | ((a + static_cast<uint32_t>(i)) & 0xFFu);
          array_[at] &= out[i];
        }
        StartBusy(now_ns, kPageProgramNs);
      }
      break;
    case spi_opcode::kSectorErase:
    case spi_opcode::kBlockErase:
      if (has_address && (status_ & kStatusWel) != 0) {
        const bool sector = opcode == spi_opcode::kSectorErase;
        Erase(a, sector ? 0x1000 : 0x10000);
        StartBusy(now_ns, sector ? kSectorEraseNs : kBlockEraseNs);
      }
      break;
    case spi_opcode::kChipErase:
    case spi_opcode::kChipEraseAlt:
      if ((status_ & kStatusWel) != 0) {
        Erase(0, info_.density);
        StartBusy(now_ns, kChipEraseNs);
      }
      break;
    default:
      break;  // unknown opcode: the part stays silent
  }
  return in;
}

}  // namespace sim
