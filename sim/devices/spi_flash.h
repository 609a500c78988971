// SPI flash parts on the chipset's SPI bus: a byte array with the command set
// common to 25-series parts (JEDEC identification, read, status, write
// enable, page program, sector/block/chip erase, the EWSR/WRSR pair). A part
// takes time to program and erase; while busy it answers only the status
// read. A part that does not answer leaves the data line high (0xFF).
//
// The write-enable latch (WEL, status bit 1): WREN sets it, WRDI clears it,
// and a program or erase clears it when it completes; program, erase and
// status write are refused without it. The identification streams its bytes
// from the first clock after the opcode, so a cycle that sends an address
// phase after 0x9F reads the bytes that follow the ones the address clocked
// out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SpiPartInfo {
  const char *name;
  // Answered to 0x9F: manufacturer, memory type, capacity (jedec_length
  // bytes; some parts answer more), then 0x00.
  uint8_t jedec[7];
  uint32_t density;  // bytes, a power of two
  uint8_t jedec_length = 3;
};

// Real parts with their JEDEC identification and density.
const std::vector<SpiPartInfo> &SpiPartTable();
// nullptr when the name is unknown.
const SpiPartInfo *FindSpiPart(const std::string &name);

namespace spi_opcode {
inline constexpr uint8_t kWriteStatus = 0x01;
inline constexpr uint8_t kPageProgram = 0x02;
inline constexpr uint8_t kRead = 0x03;
inline constexpr uint8_t kWriteDisable = 0x04;
inline constexpr uint8_t kReadStatus = 0x05;
inline constexpr uint8_t kWriteEnable = 0x06;
inline constexpr uint8_t kSectorErase = 0x20;  // 4 KiB
inline constexpr uint8_t kEnableWriteStatus = 0x50;
inline constexpr uint8_t kChipErase = 0x60;
inline constexpr uint8_t kJedecId = 0x9F;
inline constexpr uint8_t kChipEraseAlt = 0xC7;
inline constexpr uint8_t kBlockErase = 0xD8;  // 64 KiB
}  // namespace spi_opcode

class SpiFlashPart {
 public:
  static constexpr uint8_t kStatusBusy = 0x01;  // WIP
  static constexpr uint8_t kStatusWel = 0x02;
  static constexpr uint64_t kPageProgramNs = 700'000;
  static constexpr uint64_t kSectorEraseNs = 45'000'000;
  static constexpr uint64_t kBlockEraseNs = 150'000'000;
  static constexpr uint64_t kChipEraseNs = 20'000'000'000;

  explicit SpiFlashPart(const SpiPartInfo &info);
  const SpiPartInfo &Info() const { return info_; }
  std::vector<uint8_t> &Array() { return array_; }

  // One transaction with chip select held: the opcode, the address when the
  // cycle has one, the bytes sent after it; returns in_count bytes read back.
  std::vector<uint8_t> Transfer(uint64_t now_ns, uint8_t opcode, bool has_address, uint32_t address,
                                const std::vector<uint8_t> &out, size_t in_count);
  // Time at which a program or erase started at or before now completes.
  uint64_t BusyUntil() const { return busy_until_; }
  uint8_t Status(uint64_t now_ns) const;
  bool WriteEnabled(uint64_t now_ns) const { return (Status(now_ns) & kStatusWel) != 0; }
  bool Answering() const { return answering_; }

  // Fault: the part does not answer at all.
  void SetAnswering(bool answering) { answering_ = answering; }

 private:
  void Erase(uint32_t address, uint32_t size);
  // A program or erase started: WEL stays set until it completes.
  void StartBusy(uint64_t now_ns, uint64_t duration_ns);
  SpiPartInfo info_;
  std::vector<uint8_t> array_;
  uint8_t status_ = 0;  // WEL and the block-protect bits; WIP comes from busy_until_
  bool write_status_enabled_ = false;
  uint64_t busy_until_ = 0;
  bool wel_clears_when_done_ = false;
  bool answering_ = true;
};

}  // namespace sim
