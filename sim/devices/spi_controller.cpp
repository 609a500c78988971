/*
 * Models the flash controller as a byte array of registers behind Read and Write, with no timer of
 * its own. A write that sets a go bit ends in StartHardware or StartSoftware, which checks the
 * request, performs the flash transfer at once and hands the result to Begin. Begin only marks the
 * controller busy and notes an end time; Update, run at the head of a later register access,
 * publishes data and status once the bus clock has passed that time. Software that waits must
 * therefore keep accessing registers while the clock advances.
 */
#include "sim/devices/spi_controller.h"

#include <algorithm>

#include "sim/devices/flash_descriptor.h"

namespace sim {
namespace {
// HSFS
constexpr uint8_t kFdone = 0x01, kHwFcerr = 0x02, kHwAel = 0x04, kHwScip = 0x20;
// BERASE is the two-bit field 4:3, so 0x08 is the value 01 in it.
constexpr uint8_t kBerase4K = 0x08;
constexpr uint8_t kFdopss = 0x20, kFdv = 0x40, kFlockdn = 0x80;  // byte 1 of HSFS
// HSFC
constexpr uint8_t kFgo = 0x01;
// SSFS / SSFC
constexpr uint8_t kSwScip = 0x01, kCds = 0x04, kSwFcerr = 0x08, kSwAel = 0x10;
constexpr uint8_t kScgo = 0x02;  // bit 1 of SSFC, in byte 0x91
constexpr uint8_t kVcl = 0x80;   // bit 23 of LVSCC, in byte 0xC6

// Both ranges are half-open, so ranges that merely touch do not overlap: offset 0x08 with width 1
// misses HSFC (0x06, two bytes).
bool Overlap(uint64_t offset, uint32_t width, uint32_t reg, uint32_t reg_width) {
  return offset < reg + reg_width && reg < offset + width;
}
}  // namespace

// Reset() reads the descriptor here, so flash contents planted after construction take effect only
// at the next Reset().
SpiController::SpiController(Bus &bus, std::vector<std::shared_ptr<SpiFlashPart>> parts)
    : bus_(bus), parts_(std::move(parts)), regs_(kSize, 0), writable_(kSize, 0), w1c_(kSize, 0) {
  Reset();
}

uint32_t SpiController::Get(uint32_t offset, uint32_t width) const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; i++) v |= static_cast<uint32_t>(regs_[offset + i]) << (8 * i);
  return v;
}

void SpiController::Put(uint32_t offset, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width; i++) regs_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads a little-endian dword from the snapshot taken by Reset(). Pointers inside a descriptor can
// lead anywhere, so a read past its end gives 0; testing the offset first keeps the subtraction
// from wrapping.
uint32_t SpiController::Descriptor32(uint32_t offset) const {
  if (offset > descriptor_.size() || descriptor_.size() - offset < 4) return 0;
  return static_cast<uint32_t>(descriptor_[offset]) | static_cast<uint32_t>(descriptor_[offset + 1]) << 8 |
         static_cast<uint32_t>(descriptor_[offset + 2]) << 16 | static_cast<uint32_t>(descriptor_[offset + 3]) << 24;
}

// Leaves fault_ and the cycle list alone, so an injected fault and the recorded history survive a
// reset.
void SpiController::Reset() {
  std::fill(regs_.begin(), regs_.end(), 0);
  std::fill(writable_.begin(), writable_.end(), 0);
  std::fill(w1c_.begin(), w1c_.end(), 0);
  busy_ = false;
  poll_status_ = false;
  poll_part_ = nullptr;
  pending_data_.clear();

  // The descriptor is a copy: reprogramming the flash changes neither regions nor permissions
  // until the next reset.
  descriptor_.clear();
  if (!parts_.empty() && parts_[0] != nullptr) {
    const auto &array = parts_[0]->Array();
    descriptor_.assign(array.begin(), array.begin() + std::min<size_t>(array.size(), kFlashDescriptorBytes));
  }
  fdv_ = Descriptor32(0x10) == kFlashDescriptorSignature;
  density_[0] = parts_.size() > 0 && parts_[0] ? parts_[0]->Info().density : 0;
  density_[1] = 0;
  if (fdv_) {
    const uint32_t flmap0 = Descriptor32(0x14);
    const uint32_t flcomp = Descriptor32((flmap0 & 0xFF) << 4);
    const uint32_t components = ((flmap0 >> 8) & 3) + 1;
    // Density codes double from 512 KiB: code 0 gives 0x80000, code 5 gives 0x1000000 (16 MiB),
    // and codes above 7 give 0, an absent component.
    auto decode = [](uint32_t code) { return code <= 7 ? 0x80000u << code : 0u; };
    // With a valid descriptor its densities replace the one the part reports, and they set the
    // bounds of the linear address space.
    density_[0] = decode(flcomp & 0xF);
    density_[1] = components >= 2 ? decode((flcomp >> 4) & 0xF) : 0;
    const uint32_t frba = ((flmap0 >> 16) & 0xFF) << 4;
    for (uint32_t r = 0; r < 5; r++) Put(FREG0 + 4 * r, 4, Descriptor32(frba + 4 * r));
    // BFPR mirrors the second region entry, the same dword that FREG1 holds.
    Put(BFPR, 4, Descriptor32(frba + 4));
  }
  regs_[HSFS] = kBerase4K;
  regs_[HSFS + 1] = static_cast<uint8_t>(kFdopss | (fdv_ ? kFdv : 0));

  // The mask is laid out like the register value, low byte at the lowest offset. Bits given to
  // neither helper stay read-only to Write(), while Put() and direct stores still change them.
  auto writable = [this](uint32_t offset, uint32_t width, uint32_t mask) {
    for (uint32_t i = 0; i < width; i++) writable_[offset + i] = static_cast<uint8_t>(mask >> (8 * i));
  };
  auto clear_on_one = [this](uint32_t offset, uint8_t mask) { w1c_[offset] = mask; };
  clear_on_one(HSFS, kFdone | kHwFcerr | kHwAel);
  writable(HSFS + 1, 1, kFlockdn);
  writable(HSFC, 2, 0xBF07);
  writable(FADDR, 4, 0x01FFFFFF);
  for (uint32_t i = 0; i < 64; i++) writable_[FDATA0 + i] = 0xFF;
  writable(FRAP, 2, 0xFFFF);
  for (uint32_t r = 0; r < 5; r++) writable(PR0 + 4 * r, 4, 0x9FFF9FFF);
  clear_on_one(SSFS, kCds | kSwFcerr | kSwAel);
  // Bits 0 and 7 of the 24 are left out, so a write cannot alter them.
  writable(SSFC, 3, 0x07FF7E);
  writable(PREOP, 2, 0xFFFF);
  writable(OPTYPE, 2, 0xFFFF);
  for (uint32_t i = 0; i < 8; i++) writable_[OPMENU + i] = 0xFF;
  writable(FDOC, 4, 0x00007FFC);
  writable(LVSCC, 4, 0x0080FF1F);
  writable(UVSCC, 4, 0x0000FF1F);
}

uint32_t SpiController::TotalDensity() const { return density_[0] + density_[1]; }

// The components lie back to back in linear space. On nullptr for an address beyond both, local is
// left untouched, so callers initialise it.
SpiFlashPart *SpiController::PartAt(uint32_t linear, uint32_t *local) const {
  if (linear < density_[0]) {
    *local = linear;
    return parts_.size() > 0 ? parts_[0].get() : nullptr;
  }
  // Cannot wrap, because the test above has already sent every address below density_[0] away.
  if (linear - density_[0] < density_[1]) {
    *local = linear - density_[0];
    return parts_.size() > 1 ? parts_[1].get() : nullptr;
  }
  return nullptr;
}

// The first region that contains the address decides. Region r is governed by bit 16 + r of the
// master's dword for reading and 24 + r for writing, so region 1 uses bits 17 and 25.
bool SpiController::Allowed(uint32_t linear, bool write) const {
  if (!fdv_) return true;
  const uint32_t flmap1 = Descriptor32(0x18);
  const uint32_t flmstr1 = Descriptor32((flmap1 & 0xFF) << 4);
  for (uint32_t r = 0; r < 5; r++) {
    const uint32_t reg = Get(FREG0 + 4 * r, 4);
    // Both fields count 4 KiB blocks and the limit is inclusive: 0x00FF0003 covers 0x3000 to
    // 0xFFFFF. An entry whose base exceeds its limit is unused and matches nothing.
    const uint32_t base = (reg & 0x7FFF) << 12, limit = (((reg >> 16) & 0x7FFF) << 12) | 0xFFF;
    if (base <= limit && linear >= base && linear <= limit) {
      return (flmstr1 >> ((write ? 24 : 16) + r) & 1) != 0;
    }
  }
  return true;  // outside every region: no master restriction applies
}

void SpiController::Refresh() {
  // The observed descriptor word follows FDOC.
  const uint32_t fdoc = Get(FDOC, 4);
  // An FDOC of 0x2008 selects section 2, index 2: the dword 8 bytes into the region table.
  const uint32_t section = (fdoc >> 12) & 7, index = (fdoc >> 2) & 0x3FF;
  uint32_t value = 0;
  if (fdv_) {
    const uint32_t flmap0 = Descriptor32(0x14), flmap1 = Descriptor32(0x18);
    // All ones marks a section number with no table, for which FDOD reads 0.
    uint32_t base = ~0u;
    switch (section) {
      case 0:
        base = 0x10;
        break;
      case 1:
        base = (flmap0 & 0xFF) << 4;
        break;
      case 2:
        base = ((flmap0 >> 16) & 0xFF) << 4;
        break;
      case 3:
        base = (flmap1 & 0xFF) << 4;
        break;
      case 4:
        base = ((flmap1 >> 16) & 0xFF) << 4;
        break;
      default:
        break;
    }
    if (base != ~0u) value = Descriptor32(base + 4 * index);
  }
  Put(FDOD, 4, value);
  // Applied after Update() in Read(), so SCIP shows set even if a cycle has just ended.
  if (fault_ == Fault::NeverIdle) {
    regs_[HSFS] |= kHwScip;
    regs_[SSFS] |= kSwScip;
  }
}

// Completes a cycle whose time has come. Calling it too early or when idle does nothing, so both
// Read() and Write() can call it unconditionally.
void SpiController::Update() {
  if (!busy_ || bus_.NowNs() < end_ns_) return;
  if (poll_status_) {
    const uint64_t now = bus_.NowNs();
    const uint8_t status =
        poll_part_ != nullptr ? poll_part_->Transfer(now, spi_opcode::kReadStatus, false, 0, {}, 1)[0] : 0xFF;
    if ((status & SpiFlashPart::kStatusBusy) != 0) {
      // The next poll is due 1,800 ns from this access, not from the previous due time, so the
      // visible end depends on when software looks.
      end_ns_ = now + kStatusPollNs;
      return;
    }
    poll_status_ = false;
  }
  busy_ = false;
  // Read data reaches FDATA only now, so software sees the old contents while the cycle runs.
  // Bytes beyond those transferred keep their values.
  for (size_t i = 0; i < pending_data_.size() && i < 64; i++) regs_[FDATA0 + i] = pending_data_[i];
  pending_data_.clear();
  if (busy_hardware_) {
    // Done and error are alternatives: a failed cycle sets FCERR without FDONE, and a software one
    // sets FCERR without CDS.
    regs_[HSFS] = static_cast<uint8_t>((regs_[HSFS] & ~kHwScip) | (pending_error_ ? kHwFcerr : kFdone));
  } else {
    regs_[SSFS] = static_cast<uint8_t>((regs_[SSFS] & ~kSwScip) | (pending_error_ ? kSwFcerr : kCds));
  }
}

// Only adds error bits. SCIP and busy_ are untouched, so a cycle already running carries on and
// ends normally.
void SpiController::Refuse(bool hardware, bool access_error) {
  if (hardware) {
    regs_[HSFS] |= static_cast<uint8_t>(kHwFcerr | (access_error ? kHwAel : 0));
  } else {
    regs_[SSFS] |= static_cast<uint8_t>(kSwFcerr | (access_error ? kSwAel : 0));
  }
}

// The flash has already seen the transfer when this is called; what is scheduled here is when
// software learns of it.
void SpiController::Begin(bool hardware, uint64_t duration_ns, std::vector<uint8_t> data, bool error, bool poll_status,
                          SpiFlashPart *poll) {
  busy_ = true;
  busy_hardware_ = hardware;
  pending_error_ = error || fault_ == Fault::ErrorEveryCycle;
  // A refused cycle reports its error; it polls nothing.
  poll_status_ = poll_status && !pending_error_;
  poll_part_ = poll;
  pending_data_ = pending_error_ ? std::vector<uint8_t>{} : std::move(data);
  const uint64_t now = bus_.NowNs();
  // UINT64_MAX is a time the clock does not reach, so Update() keeps returning early.
  end_ns_ = fault_ == Fault::CycleNeverEnds ? UINT64_MAX : now + duration_ns;
  if (hardware) {
    regs_[HSFS] |= kHwScip;
  } else {
    regs_[SSFS] |= kSwScip;
  }
}

void SpiController::StartHardware() {
  const uint32_t hsfc = Get(HSFC, 2);
  // The count field holds one less than the byte count. HSFC 0x0305 is FGO, cycle 2 (write) and 4
  // bytes.
  const uint32_t cycle = (hsfc >> 1) & 3, count = ((hsfc >> 8) & 0x3F) + 1;
  const uint32_t address = Get(FADDR, 4) & 0x01FFFFFF;
  if (busy_ || fault_ == Fault::NeverIdle) {
    Refuse(true, false);
    return;
  }
  // Hardware sequencing needs the descriptor; cycle 01 is reserved.
  const uint32_t span = cycle == 3 ? 0x1000 : count;
  // Comparing the address with the total before subtracting prevents a wrap; an address equal to
  // the total leaves 0 bytes and is refused by the last test.
  if (!fdv_ || cycle == 1 || address > TotalDensity() || TotalDensity() - address < span) {
    cycles_.push_back({true, 0, address, count, true});
    Refuse(true, false);
    return;
  }
  // Write and erase both need the region's write permission.
  if (!Allowed(address, cycle != 0)) {
    cycles_.push_back({true, 0, address, count, true});
    Refuse(true, true);
    return;
  }
  uint32_t local = 0;
  SpiFlashPart *part = PartAt(address, &local);
  const uint64_t now = bus_.NowNs();
  std::vector<uint8_t> data;
  uint8_t opcode = spi_opcode::kRead;
  // One opcode byte, three address bytes and the data: 4 bytes take 1,000 + 8 × 400 = 4,200 ns.
  uint64_t duration = kCycleSetupNs + (4 + count) * kByteNs;
  if (fault_ != Fault::ErrorEveryCycle && part != nullptr) {
    if (cycle == 0) {
      data = part->Transfer(now, spi_opcode::kRead, true, local, {}, count);
    } else {
      opcode = cycle == 2 ? spi_opcode::kPageProgram : spi_opcode::kSectorErase;
      std::vector<uint8_t> out;
      if (cycle == 2) out.assign(regs_.begin() + FDATA0, regs_.begin() + FDATA0 + count);
      // Flash parts ignore a program or erase unless a write enable precedes it as a transfer of
      // its own.
      part->Transfer(now, spi_opcode::kWriteEnable, false, 0, {}, 0);
      part->Transfer(now, opcode, true, local, out, 0);
    }
  }
  cycles_.push_back({true, opcode, address, count, fault_ == Fault::ErrorEveryCycle});
  Begin(true, duration, std::move(data), false, cycle != 0, part);
}

void SpiController::StartSoftware() {
  const uint32_t ssfc = Get(SSFC, 3);
  if (busy_ || fault_ == Fault::NeverIdle) {
    Refuse(false, false);
    return;
  }
  // COP picks one of eight OPMENU slots and the matching two bits of OPTYPE. SSFC 0x4336 means
  // slot 3 (type in bits 7:6), a 4-byte data phase and an atomic cycle with the first prefix.
  const uint32_t cop = (ssfc >> 4) & 7;
  const uint8_t opcode = regs_[OPMENU + cop];
  const uint32_t type = (Get(OPTYPE, 2) >> (2 * cop)) & 3;
  const bool has_address = (type & 2) != 0, is_write = (type & 1) != 0;
  const bool data_phase = (ssfc & 0x4000) != 0, atomic = (ssfc & 0x4) != 0;
  const uint32_t count = data_phase ? ((ssfc >> 8) & 0x3F) + 1 : 0;
  const uint32_t address = Get(FADDR, 4) & 0x01FFFFFF;
  // Uses >= because count may be 0, and the subtraction alone would then accept an address equal
  // to the total.
  if (has_address && (address >= TotalDensity() || TotalDensity() - address < count)) {
    cycles_.push_back({false, opcode, address, count, true});
    Refuse(false, false);
    return;
  }
  if (has_address && !Allowed(address, is_write)) {
    cycles_.push_back({false, opcode, address, count, true});
    Refuse(false, true);
    return;
  }
  uint32_t local = 0;
  SpiFlashPart *part = PartAt(address, &local);
  if (part == nullptr && !parts_.empty()) part = parts_[0].get();  // no address phase: chip select 0
  const uint64_t now = bus_.NowNs();
  uint64_t duration = kCycleSetupNs + (1 + (has_address ? 3 : 0) + count) * kByteNs;
  std::vector<uint8_t> data;
  if (fault_ != Fault::ErrorEveryCycle && part != nullptr) {
    if (atomic) {
      const uint8_t prefix = regs_[PREOP + ((ssfc & 0x8) != 0 ? 1 : 0)];
      part->Transfer(now, prefix, false, 0, {}, 0);
      // The prefix is a transfer of its own and costs 1,400 ns more.
      duration += kCycleSetupNs + kByteNs;
    }
    std::vector<uint8_t> out;
    if (is_write) out.assign(regs_.begin() + FDATA0, regs_.begin() + FDATA0 + count);
    data = part->Transfer(now, opcode, has_address, local, out, is_write ? 0 : count);
  } else if (part == nullptr) {
    data.assign(count, 0xFF);  // nothing on the bus: the data line floats high
  }
  cycles_.push_back({false, opcode, address, count, fault_ == Fault::ErrorEveryCycle});
  Begin(false, duration, is_write ? std::vector<uint8_t>{} : std::move(data), false, atomic, part);
}

uint64_t SpiController::Read(uint64_t offset, uint32_t width) {
  // Outside the block a read gives all ones of its width, 0xFFFF for two bytes. Width 8 is handled
  // apart because shifting a 64-bit value by 64 is undefined.
  if (width > 8 || offset > kSize || kSize - offset < width) {
    return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  }
  Update();
  Refresh();
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) v |= static_cast<uint64_t>(regs_[offset + i]) << (8 * i);
  return v;
}

void SpiController::Write(uint64_t offset, uint32_t width, uint64_t value) {
  if (width > 8 || offset > kSize || kSize - offset < width) return;
  // Must come before the busy test below, or a cycle whose time is already up would still cause a
  // refusal.
  Update();
  // Both locks are sampled before the loop, so the access that sets a lock is not itself blocked
  // by it.
  const bool locked = (regs_[HSFS + 1] & kFlockdn) != 0;
  const bool vscc_locked = (regs_[LVSCC + 2] & kVcl) != 0;
  bool start_hardware = false, start_software = false;
  for (uint32_t i = 0; i < width; i++) {
    const uint32_t at = static_cast<uint32_t>(offset) + i;
    const uint8_t in = static_cast<uint8_t>(value >> (8 * i));
    // FLOCKDN freezes the opcode menu and the protected ranges; VCL the VSCC pair.
    if (locked && (Overlap(at, 1, PREOP, 12) || Overlap(at, 1, PR0, 20))) continue;
    if (vscc_locked && (Overlap(at, 1, LVSCC, 4) || Overlap(at, 1, UVSCC, 4))) continue;
    // Writing a cycle register while a cycle runs is refused with FCERR.
    if (busy_ && (Overlap(at, 1, HSFC, 2) || Overlap(at, 1, FADDR, 4) || Overlap(at, 1, FDATA0, 64) ||
                  Overlap(at, 1, SSFC, 3))) {
      // HSFC errors go to the hardware status and SSFC errors to the software one; FADDR and FDATA
      // errors go to whichever kind of cycle is running.
      Refuse(Overlap(at, 1, HSFC, 2) || (busy_hardware_ && !Overlap(at, 1, SSFC, 3)), false);
      continue;
    }
    uint8_t &b = regs_[at];
    const uint8_t wr = writable_[at], w1c = w1c_[at];
    const uint8_t sticky = (at == HSFS + 1 ? kFlockdn : 0) | (at == LVSCC + 2 ? kVcl : 0);
    // Keeps read-only bits, takes writable ones, clears write-one-to-clear bits written as 1 and
    // holds a lock bit once set. With HSFS at 0x09, writing 0x01 clears FDONE and leaves 0x08.
    b = static_cast<uint8_t>((b & ~(wr | w1c)) | (in & wr) | (b & w1c & ~in) | (b & sticky));
    // Only noted here: a wide write may still carry the count byte or FADDR in its later bytes,
    // and the cycle must see them stored.
    if (at == HSFC && (in & kFgo) != 0) start_hardware = true;
    if (at == SSFC && (in & kScgo) != 0) start_software = true;
  }
  // Both go bits read back 0: they only start the cycle.
  regs_[HSFC] &= static_cast<uint8_t>(~kFgo);
  regs_[SSFC] &= static_cast<uint8_t>(~kScgo);
  // If one access sets both go bits, hardware goes first; once its cycle is running, the software
  // start is refused as busy.
  if (start_hardware) StartHardware();
  if (start_software) StartSoftware();
}

}  // namespace sim
