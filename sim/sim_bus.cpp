#include "sim/sim_bus.h"

#include "platform/board_config.h"
#include "platform/host/sim_bus_access.h"

namespace sim {
namespace {
// A new Bus saves this pointer in previous_ and takes its place; the destructor puts the saved one
// back. That nesting holds when buses are destroyed in reverse order of creation.
Bus *g_current = nullptr;

// Does no bounds check: the caller must have made sure that offset + width fits, with width at
// most 8. Bytes 34 12 read with width 2 give 0x1234.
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

uint32_t PciKey(uint32_t bus, uint32_t device, uint32_t function) { return (bus << 8) | (device << 3) | function; }

uint64_t AllOnes(uint32_t width) { return width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1); }
}  // namespace

uint64_t MemoryRegion::Read(uint64_t offset, uint32_t width) {
  // Testing width first keeps size - width from wrapping, and comparing against that difference
  // avoids an overflow in offset + width. With 16 bytes and width 4 the last accepted offset is
  // 12.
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

uint32_t PciFunction::ReadConfig(uint32_t offset, uint32_t width) {
  if (offset > config_.size() - width) {
    return static_cast<uint32_t>(AllOnes(width));
  }
  return static_cast<uint32_t>(ReadLe(config_, offset, width));
}

void PciFunction::WriteConfig(uint32_t offset, uint32_t width, uint32_t value) {
  if (offset > config_.size() - width) {
    return;
  }
  WriteLe(config_, offset, width, value);
}

Bus::Bus() : previous_(g_current) { g_current = this; }

Bus::~Bus() {
  if (g_current == this) {
    g_current = previous_;
  }
}

Bus &Bus::Current() {
  if (g_current == nullptr) {
    // Built on first use. Its constructor sets g_current, so later calls take the normal return
    // below.
    static Bus fallback;
    return fallback;
  }
  return *g_current;
}

void Bus::MapMmio(uint64_t base, uint64_t size, std::shared_ptr<MmioDevice> device) {
  mmio_.push_back({base, size, std::move(device)});
}

void Bus::MapIo(uint16_t first, uint16_t last, std::shared_ptr<IoDevice> device) {
  io_.push_back({first, last, std::move(device)});
}

void Bus::AddPciFunction(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> model) {
  pci_[PciKey(bus, device, function)] = std::move(model);
}

std::shared_ptr<PciFunction> Bus::FindPciFunction(uint32_t bus, uint32_t device, uint32_t function) const {
  auto it = pci_.find(PciKey(bus, device, function));
  return it == pci_.end() ? nullptr : it->second;
}

std::shared_ptr<MemoryRegion> Bus::MapFlash(uint64_t base, uint64_t size, uint8_t erased) {
  auto region = std::make_shared<MemoryRegion>(size, erased, false);
  MapMmio(base, size, region);
  return region;
}

// Unclaimed accesses are kept even with logging off. For memory the address is the one the
// processor used, before translation.
void Bus::Record(BusAccess::Kind kind, uint64_t address, uint32_t width, uint64_t value, bool claimed) {
  if (logging_) {
    log_.push_back({kind, address, width, value});
  }
  if (!claimed) {
    unclaimed_.push_back({kind, address, width, value});
  }
}

PciFunction *Bus::LatchedFunction(uint32_t *offset) {
  if ((cf8_ & 0x80000000u) == 0) {
    return nullptr;
  }
  uint32_t bus = (cf8_ >> 16) & 0xFF, device = (cf8_ >> 11) & 0x1F, function = (cf8_ >> 8) & 7;
  *offset = cf8_ & 0xFC;
  auto it = pci_.find(PciKey(bus, device, function));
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
  } else {
    for (auto &m : io_) {
      if (port >= m.first && port <= m.last) {
        value = m.device->Read(port, width);
        claimed = true;
        break;
      }
    }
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
  } else {
    for (auto &m : io_) {
      if (port >= m.first && port <= m.last) {
        m.device->Write(port, width, value);
        claimed = true;
        break;
      }
    }
  }
  Record(BusAccess::IoWrite, port, width, value, claimed);
}

PciFunction *Bus::EcamFunction(uint64_t address, bool *in_window, uint32_t *offset) {
  constexpr uint64_t kEcamSize = 256ULL << 20;
  *in_window = address >= PCI_EXPRESS_BASE_ADDRESS && address - PCI_EXPRESS_BASE_ADDRESS < kEcamSize;
  if (!*in_window) {
    return nullptr;
  }
  uint64_t a = address - PCI_EXPRESS_BASE_ADDRESS;
  *offset = static_cast<uint32_t>(a & 0xFFF);
  auto it = pci_.find(PciKey((a >> 20) & 0xFF, (a >> 15) & 0x1F, (a >> 12) & 7));
  return it == pci_.end() ? nullptr : it->second.get();
}

uint64_t Bus::MmioRead(uint64_t address, uint32_t width) {
  uint64_t value = AllOnes(width);
  bool claimed = false;
  uint32_t offset = 0;
  if (PciFunction *f = EcamFunction(address, &claimed, &offset)) {
    value = f->ReadConfig(offset, width);
  } else if (!claimed) {
    for (auto &m : mmio_) {
      if (address >= m.base && address - m.base < m.size) {
        value = m.device->Read(address - m.base, width);
        claimed = true;
        break;
      }
    }
  }
  Record(BusAccess::MmioRead, address, width, value, claimed);
  return value;
}

void Bus::MmioWrite(uint64_t address, uint32_t width, uint64_t value) {
  bool claimed = false;
  uint32_t offset = 0;
  if (PciFunction *f = EcamFunction(address, &claimed, &offset)) {
    f->WriteConfig(offset, width, static_cast<uint32_t>(value));
  } else if (!claimed) {
    for (auto &m : mmio_) {
      if (address >= m.base && address - m.base < m.size) {
        m.device->Write(address - m.base, width, value);
        claimed = true;
        break;
      }
    }
  }
  Record(BusAccess::MmioWrite, address, width, value, claimed);
}

uint64_t Bus::Access(uint32_t op, uint64_t address, uint32_t width, uint64_t value) {
  switch (op) {
    case UldBusIoRead:
      return IoRead(static_cast<uint16_t>(address), width);
    case UldBusIoWrite:
      IoWrite(static_cast<uint16_t>(address), width, static_cast<uint32_t>(value));
      return 0;
    case UldBusMmioRead:
      return MmioRead(address, width);
    case UldBusMmioWrite:
      MmioWrite(address, width, value);
      return 0;
    case UldBusReadTsc:
      // 128-bit product, so the count does not wrap for long virtual runs.
      return static_cast<uint64_t>((static_cast<unsigned __int128>(now_ns_) * tsc_hz_) / 1'000'000'000u);
    case UldBusPause:
      now_ns_ += pause_ns_;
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
