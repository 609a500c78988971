#include "sim/devices/sim_bus.h"

#include <cstdio>

#include "platform/board_config.h"
#include "platform/host/sim_bus_access.h"

namespace sim {
namespace {
Bus *g_current = nullptr;

constexpr uint64_t kEcamBytes = 256ULL << 20;  // 256 buses of 32 devices of 8 functions of 4 KiB
constexpr uint32_t kConfigBytes = 4096;

uint64_t ReadLe(const std::vector<uint8_t> &bytes, uint64_t offset, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) {
    v |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return v;
}

void WriteLe(std::vector<uint8_t> &bytes, uint64_t offset, uint32_t width, uint64_t value) {
  for (uint32_t i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t PciKey(uint32_t bus, uint32_t device, uint32_t function) {
  return ((bus & 0xFF) << 8) | ((device & 0x1F) << 3) | (function & 7);
}

uint64_t AllOnes(uint32_t width) { return width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1); }

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}
}  // namespace

uint64_t MemoryRegion::Read(uint64_t offset, uint32_t width) {
  if (width > bytes_.size() || offset > bytes_.size() - width) {
    return AllOnes(width);
  }
  return ReadLe(bytes_, offset, width);
}

void MemoryRegion::Write(uint64_t offset, uint32_t width, uint64_t value) {
  if (!writable_ || width > bytes_.size() || offset > bytes_.size() - width) {
    return;
  }
  WriteLe(bytes_, offset, width, value);
}

// ---- PCI function ---------------------------------------------------------------------------
PciFunction::PciFunction() : config_(kConfigBytes, 0), writable_(kConfigBytes, 0xFF), w1c_(kConfigBytes, 0) {}

PciFunction::PciFunction(uint16_t vendor_id, uint16_t device_id, uint8_t revision, uint32_t class_code,
                         uint8_t header_type)
    : PciFunction() {
  HardWire(0x00, 2, vendor_id);
  HardWire(0x02, 2, device_id);
  HardWire(0x08, 1, revision);
  HardWire(0x09, 3, class_code & 0xFFFFFF);
  HardWire(0x0E, 1, header_type);
  // Status: error bits are write-one-to-clear, the rest reports capability.
  SetReadOnly(0x06, 2, 0xFFFF);
  SetWriteOneToClear(0x06, 2, 0xF900);
}

bool PciFunction::InRange(uint32_t offset, uint32_t width) const {
  return width >= 1 && width <= 4 && offset <= config_.size() - width;
}

uint32_t PciFunction::ReadConfig(uint32_t offset, uint32_t width) {
  if (!InRange(offset, width)) {
    return static_cast<uint32_t>(AllOnes(width));
  }
  return static_cast<uint32_t>(ReadLe(config_, offset, width));
}

void PciFunction::WriteConfig(uint32_t offset, uint32_t width, uint32_t value) {
  if (!InRange(offset, width)) {
    return;
  }
  for (uint32_t i = 0; i < width; i++) {
    const uint8_t in = static_cast<uint8_t>(value >> (8 * i));
    uint8_t &b = config_[offset + i];
    const uint8_t wr = writable_[offset + i], w1c = w1c_[offset + i];
    b = static_cast<uint8_t>((b & ~(wr | w1c)) | (in & wr) | (b & w1c & ~in));
  }
  OnConfigWrite(offset, width);
}

void PciFunction::SetWritable(uint32_t offset, uint32_t width, uint32_t mask) {
  if (!InRange(offset, width)) return;
  for (uint32_t i = 0; i < width; i++) {
    const uint8_t m = static_cast<uint8_t>(mask >> (8 * i));
    writable_[offset + i] |= m;
    w1c_[offset + i] &= static_cast<uint8_t>(~m);
  }
}

void PciFunction::SetWriteOneToClear(uint32_t offset, uint32_t width, uint32_t mask) {
  if (!InRange(offset, width)) return;
  for (uint32_t i = 0; i < width; i++) {
    const uint8_t m = static_cast<uint8_t>(mask >> (8 * i));
    w1c_[offset + i] |= m;
    writable_[offset + i] &= static_cast<uint8_t>(~m);
  }
}

void PciFunction::SetReadOnly(uint32_t offset, uint32_t width, uint32_t mask) {
  if (!InRange(offset, width)) return;
  for (uint32_t i = 0; i < width; i++) {
    const uint8_t m = static_cast<uint8_t>(~(mask >> (8 * i)));
    writable_[offset + i] &= m;
    w1c_[offset + i] &= m;
  }
}

void PciFunction::HardWire(uint32_t offset, uint32_t width, uint32_t value) {
  SetReadOnly(offset, width, static_cast<uint32_t>(AllOnes(width)));
  Set(offset, width, value);
}

void PciFunction::Set(uint32_t offset, uint32_t width, uint32_t value) {
  if (InRange(offset, width)) WriteLe(config_, offset, width, value);
}

uint32_t PciFunction::Get(uint32_t offset, uint32_t width) const {
  return InRange(offset, width) ? static_cast<uint32_t>(ReadLe(config_, offset, width)) : 0;
}

// ---- the memory-mapped configuration window ------------------------------------------------------
class Bus::EcamWindow : public MmioDevice {
 public:
  explicit EcamWindow(Bus &bus) : bus_(bus) {}
  uint64_t Read(uint64_t offset, uint32_t width) override {
    PciFunction *f = Function(offset);
    // Widths above a dword are split, as the root complex splits them.
    if (width == 8) return Read(offset, 4) | (Read(offset + 4, 4) << 32);
    return f != nullptr ? f->ReadConfig(offset & 0xFFF, width) : AllOnes(width);
  }
  void Write(uint64_t offset, uint32_t width, uint64_t value) override {
    if (width == 8) {
      Write(offset, 4, value & 0xFFFFFFFF);
      Write(offset + 4, 4, value >> 32);
      return;
    }
    if (PciFunction *f = Function(offset)) f->WriteConfig(offset & 0xFFF, width, static_cast<uint32_t>(value));
  }

 private:
  PciFunction *Function(uint64_t offset) {
    auto it = bus_.pci_.find(PciKey((offset >> 20) & 0xFF, (offset >> 15) & 0x1F, (offset >> 12) & 7));
    return it == bus_.pci_.end() ? nullptr : it->second.get();
  }
  Bus &bus_;
};

// ---- bus -----------------------------------------------------------------------------------------
Bus::Bus() : previous_(g_current) {
  g_current = this;
  ecam_ = MapMmio(PCI_EXPRESS_BASE_ADDRESS, kEcamBytes, std::make_shared<EcamWindow>(*this));
}

Bus::~Bus() {
  if (g_current == this) {
    g_current = previous_;
  }
}

Bus &Bus::Current() {
  if (g_current == nullptr) {
    static Bus fallback;
    return fallback;
  }
  return *g_current;
}

bool Bus::Overlaps(bool io, uint64_t base, uint64_t size, RegionId except) const {
  for (const auto &[id, r] : regions_) {
    if (id != except && r.io == io && base < r.base + r.size && r.base < base + size) {
      return true;
    }
  }
  return false;
}

RegionId Bus::MapMmio(uint64_t base, uint64_t size, std::shared_ptr<MmioDevice> device) {
  if (size == 0 || device == nullptr || base > UINT64_MAX - size || Overlaps(false, base, size, kNoRegion)) {
    return kNoRegion;
  }
  const RegionId id = next_id_++;
  regions_[id] = Region{false, base, size, std::move(device), nullptr};
  return id;
}

RegionId Bus::MapIo(uint16_t first, uint16_t last, std::shared_ptr<IoDevice> device) {
  if (last < first || device == nullptr || Overlaps(true, first, uint64_t{last} - first + 1, kNoRegion)) {
    return kNoRegion;
  }
  const RegionId id = next_id_++;
  regions_[id] = Region{true, first, uint64_t{last} - first + 1, nullptr, std::move(device)};
  return id;
}

bool Bus::MoveMmio(RegionId id, uint64_t new_base) {
  auto it = regions_.find(id);
  if (it == regions_.end() || it->second.io || new_base > UINT64_MAX - it->second.size ||
      Overlaps(false, new_base, it->second.size, id)) {
    return false;
  }
  it->second.base = new_base;
  return true;
}

bool Bus::MoveIo(RegionId id, uint16_t new_first) {
  auto it = regions_.find(id);
  if (it == regions_.end() || !it->second.io || new_first + it->second.size > 0x10000 ||
      Overlaps(true, new_first, it->second.size, id)) {
    return false;
  }
  it->second.base = new_first;
  return true;
}

bool Bus::Unmap(RegionId id) { return regions_.erase(id) == 1; }

bool Bus::IsMapped(RegionId id) const { return regions_.count(id) == 1; }

uint64_t Bus::RegionBase(RegionId id) const {
  auto it = regions_.find(id);
  return it == regions_.end() ? ~0ULL : it->second.base;
}

const Bus::Region *Bus::Find(bool io, uint64_t address) const {
  for (const auto &[id, r] : regions_) {
    if (r.io == io && address >= r.base && address - r.base < r.size) {
      return &r;
    }
  }
  return nullptr;
}

MmioDevice *Bus::MmioAt(uint64_t address) const {
  const Region *r = Find(false, address);
  return r != nullptr ? r->mmio.get() : nullptr;
}

IoDevice *Bus::IoAt(uint16_t port) const {
  const Region *r = Find(true, port);
  return r != nullptr ? r->port.get() : nullptr;
}

void Bus::AddPciFunction(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> model) {
  PciFunction *f = model.get();
  pci_[PciKey(bus, device, function)] = std::move(model);
  if (f != nullptr) {
    f->bus_ = this;
    f->OnAttach();
  }
}

std::shared_ptr<PciFunction> Bus::FindPciFunction(uint32_t bus, uint32_t device, uint32_t function) const {
  auto it = pci_.find(PciKey(bus, device, function));
  return it == pci_.end() ? nullptr : it->second;
}

std::shared_ptr<MemoryRegion> Bus::MapFlash(uint64_t base, uint64_t size, uint8_t erased) {
  auto region = std::make_shared<MemoryRegion>(size, erased, false);
  if (MapMmio(base, size, region) == kNoRegion) {
    ReportFault("flash window at " + Hex(base) + " overlaps another region");
  }
  return region;
}

void Bus::UseClock(Clock *clock) {
  if (clock == nullptr) {
    own_clock_.Set(clock_->NowNs());
    clock_ = &own_clock_;
  } else {
    clock_ = clock;
  }
}

uint64_t Bus::Tsc() const {
  // 128-bit product, so the count does not wrap for long virtual runs.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(NowNs()) * tsc_hz_) / 1'000'000'000u);
}

void Bus::SetVirtualRanges(std::vector<VirtualRange> ranges) {
  virtual_ranges_ = std::move(ranges);
  virtual_mode_ = true;
}

void Bus::ReportFault(const std::string &message, BusFault kind) {
  faults_.push_back(message);
  fault_kinds_.push_back(kind);
  if (fault_handler_) {
    fault_handler_(kind, message);
  }
}

bool Bus::Translate(uint64_t address, uint32_t width, uint64_t *physical) {
  if (!virtual_mode_) {
    *physical = address;
    return true;
  }
  for (const VirtualRange &r : virtual_ranges_) {
    if (address >= r.virtual_base && address - r.virtual_base < r.size && width <= r.size &&
        address - r.virtual_base <= r.size - width) {
      *physical = address - r.virtual_base + r.physical_base;
      return true;
    }
  }
  ReportFault("memory access at " + Hex(address) + " after SetVirtualAddressMap: no virtual mapping");
  return false;
}

void Bus::Record(BusAccess::Kind kind, uint64_t address, uint32_t width, uint64_t value, bool claimed,
                 bool translated) {
  if (logging_) {
    log_.push_back({kind, address, width, value});
  }
  if (claimed) {
    return;
  }
  unclaimed_.push_back({kind, address, width, value});
  if (!translated || undecoded_allowed_ || !undecoded_seen_.insert({kind, address, width}).second) {
    return;
  }
  static const char *const kWhat[] = {"port read", "port write", "memory read", "memory write"};
  std::string message =
      "no device decodes the " + std::to_string(width) + "-byte " + kWhat[kind] + " at " + Hex(address);
  if (kind == BusAccess::IoWrite || kind == BusAccess::MmioWrite) {
    message += " (value " + Hex(value) + ")";
  }
  ReportFault(message, BusFault::Undecoded);
}

PciFunction *Bus::LatchedFunction(uint32_t *offset) {
  if ((cf8_ & 0x80000000u) == 0) {
    return nullptr;
  }
  *offset = cf8_ & 0xFC;
  auto it = pci_.find(PciKey((cf8_ >> 16) & 0xFF, (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7));
  return it == pci_.end() ? nullptr : it->second.get();
}

uint64_t Bus::IoRead(uint16_t port, uint32_t width) {
  uint64_t value = AllOnes(width);
  bool claimed = false;
  if (port == 0xCF8 && width == 4) {
    value = cf8_;
    claimed = true;
  } else if (port >= 0xCFC && port <= 0xCFF) {
    uint32_t offset = 0;
    if (PciFunction *f = LatchedFunction(&offset)) {
      value = f->ReadConfig(offset + (port - 0xCFC), width);
    }
    claimed = true;
  } else if (const Region *r = Find(true, port)) {
    auto device = r->port;  // the read may remap the region
    value = device->Read(port, width);
    claimed = true;
  }
  Record(BusAccess::IoRead, port, width, value, claimed);
  return value;
}

void Bus::IoWrite(uint16_t port, uint32_t width, uint32_t value) {
  bool claimed = false;
  if (port == 0xCF8 && width == 4) {
    cf8_ = value;
    claimed = true;
  } else if (port >= 0xCFC && port <= 0xCFF) {
    uint32_t offset = 0;
    if (PciFunction *f = LatchedFunction(&offset)) {
      f->WriteConfig(offset + (port - 0xCFC), width, value);
    }
    claimed = true;
  } else if (const Region *r = Find(true, port)) {
    auto device = r->port;
    device->Write(port, width, value);
    claimed = true;
  }
  Record(BusAccess::IoWrite, port, width, value, claimed);
}

uint64_t Bus::MmioRead(uint64_t address, uint32_t width) {
  uint64_t value = AllOnes(width);
  bool claimed = false;
  uint64_t physical = 0;
  const bool translated = Translate(address, width, &physical);
  if (translated) {
    if (const Region *r = Find(false, physical)) {
      auto device = r->mmio;
      value = device->Read(physical - r->base, width);
      claimed = true;
    }
  }
  Record(BusAccess::MmioRead, address, width, value, claimed, translated);
  return value;
}

void Bus::MmioWrite(uint64_t address, uint32_t width, uint64_t value) {
  bool claimed = false;
  uint64_t physical = 0;
  const bool translated = Translate(address, width, &physical);
  if (translated) {
    if (const Region *r = Find(false, physical)) {
      auto device = r->mmio;  // a write to a base register may move its own region
      device->Write(physical - r->base, width, value);
      claimed = true;
    }
  }
  Record(BusAccess::MmioWrite, address, width, value, claimed, translated);
}

void Bus::TakeDueSmis() {
  for (size_t i = 0; i < smis_.size();) {
    const SmiStall &smi = smis_[i];
    const bool due =
        (smi.at_operation != 0 && operations_ >= smi.at_operation) || (smi.at_ns != 0 && NowNs() >= smi.at_ns);
    if (!due) {
      i++;
      continue;
    }
    const uint64_t ns = smi.duration_ns;
    smis_.erase(smis_.begin() + static_cast<std::ptrdiff_t>(i));
    AdvanceNs(ns);
  }
}

uint64_t Bus::Access(uint32_t op, uint64_t address, uint32_t width, uint64_t value) {
  operations_++;
  if (!smis_.empty()) {
    TakeDueSmis();
  }
  if (interrupts_enabled_ && !pending_interrupts_.empty()) {
    auto handlers = std::move(pending_interrupts_);
    pending_interrupts_.clear();
    interrupts_enabled_ = false;
    for (auto &handler : handlers) handler();
    interrupts_enabled_ = true;
  }
  switch (op) {
    case UldBusIoRead: {
      AdvanceNs(io_ns_ / 2);
      const uint64_t read = IoRead(static_cast<uint16_t>(address), width);
      if (io_ns_ > 1) AdvanceNs(io_ns_ - io_ns_ / 2);
      return read;
    }
    case UldBusIoWrite:
      AdvanceNs(io_ns_ / 2);
      IoWrite(static_cast<uint16_t>(address), width, static_cast<uint32_t>(value));
      if (io_ns_ > 1) AdvanceNs(io_ns_ - io_ns_ / 2);
      return 0;
    case UldBusMmioRead: {
      AdvanceNs(mmio_ns_ / 2);
      const uint64_t read = MmioRead(address, width);
      if (mmio_ns_ > 1) AdvanceNs(mmio_ns_ - mmio_ns_ / 2);
      return read;
    }
    case UldBusMmioWrite:
      AdvanceNs(mmio_ns_ / 2);
      MmioWrite(address, width, value);
      if (mmio_ns_ > 1) AdvanceNs(mmio_ns_ - mmio_ns_ / 2);
      return 0;
    case UldBusReadTsc: {
      const uint64_t count = Tsc();
      if (tsc_read_ns_ != 0) AdvanceNs(tsc_read_ns_);
      return count;
    }
    case UldBusPause:
      pausing_ = true;
      AdvanceNs(pause_ns_);
      pausing_ = false;
      return 0;
    case UldBusReadFlags:
      return 0x2 | (interrupts_enabled_ ? 0x200 : 0);
    case UldBusCli:
      interrupts_enabled_ = false;
      return 0;
    case UldBusSti:
      interrupts_enabled_ = true;
      return 0;
    default:
      return 0;
  }
}

}  // namespace sim

extern "C" __attribute__((visibility("default"))) uint64_t UldSimBusAccess(uint32_t Op, uint64_t Address,
                                                                           uint32_t Width, uint64_t Value) {
  return sim::Bus::Current().Access(Op, Address, Width, Value);
}
