// The simulated machine behind the host build's platform seam: I/O ports,
// memory-mapped regions, PCI configuration space (through 0xCF8/0xCFC and the
// memory-mapped window), the TSC on a virtual clock and the interrupt flag.
// Device models attach here; every access can be logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct BusAccess {
  enum Kind : uint8_t { IoRead, IoWrite, MmioRead, MmioWrite } kind;
  uint64_t address;
  uint32_t width;
  uint64_t value;
};

// A memory-mapped device region; offsets are from the region's base.
struct MmioDevice {
  virtual ~MmioDevice() = default;
  virtual uint64_t Read(uint64_t offset, uint32_t width) = 0;
  virtual void Write(uint64_t offset, uint32_t width, uint64_t value) = 0;
};

// Plain bytes, such as the memory-mapped flash window. Writes are dropped
// unless the region is writable, as a read-only flash mapping does.
class MemoryRegion : public MmioDevice {
 public:
  MemoryRegion(uint64_t size, uint8_t fill, bool writable) : bytes_(size, fill), writable_(writable) {}
  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t offset, uint32_t width, uint64_t value) override;
  std::vector<uint8_t> &Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  bool writable_;
};

struct IoDevice {
  virtual ~IoDevice() = default;
  virtual uint32_t Read(uint16_t port, uint32_t width) = 0;
  virtual void Write(uint16_t port, uint32_t width, uint32_t value) = 0;
};

// One PCI function's 4 KiB configuration space.
class PciFunction {
 public:
  PciFunction() : config_(4096, 0) {}
  virtual ~PciFunction() = default;
  virtual uint32_t ReadConfig(uint32_t offset, uint32_t width);
  virtual void WriteConfig(uint32_t offset, uint32_t width, uint32_t value);
  std::vector<uint8_t> &Config() { return config_; }

 private:
  std::vector<uint8_t> config_;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // The bus the seam talks to; a default one exists when none was made.
  static Bus &Current();

  void MapMmio(uint64_t base, uint64_t size, std::shared_ptr<MmioDevice> device);
  void MapIo(uint16_t first, uint16_t last, std::shared_ptr<IoDevice> device);
  void AddPciFunction(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> model);
  std::shared_ptr<PciFunction> FindPciFunction(uint32_t bus, uint32_t device, uint32_t function) const;
  // The flash window as bytes, mapped read-only at [base, base + size).
  std::shared_ptr<MemoryRegion> MapFlash(uint64_t base, uint64_t size, uint8_t erased = 0xFF);

  // Virtual clock: nanoseconds since reset. The TSC counts at tscHz on it.
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  // Follows another clock; virtual time never runs backwards.
  void SyncNs(uint64_t ns) { now_ns_ = ns > now_ns_ ? ns : now_ns_; }
  void SetTscHz(uint64_t hz) { tsc_hz_ = hz; }
  uint64_t TscHz() const { return tsc_hz_; }
  // Each pause lets this much virtual time pass, so polling loops progress.
  void SetPauseNs(uint64_t ns) { pause_ns_ = ns; }

  bool InterruptsEnabled() const { return interrupts_enabled_; }
  void SetInterruptsEnabled(bool enabled) { interrupts_enabled_ = enabled; }
  uint32_t PciAddressLatch() const { return cf8_; }
  void SetPciAddressLatch(uint32_t value) { cf8_ = value; }

  void EnableLog(bool on) { logging_ = on; }
  const std::vector<BusAccess> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Accesses that hit no device, for tests that want none.
  const std::vector<BusAccess> &Unclaimed() const { return unclaimed_; }

  uint64_t Access(uint32_t op, uint64_t address, uint32_t width, uint64_t value);

 private:
  struct MmioMapping {
    uint64_t base, size;
    std::shared_ptr<MmioDevice> device;
  };
  struct IoMapping {
    uint16_t first, last;
    std::shared_ptr<IoDevice> device;
  };
  uint64_t IoRead(uint16_t port, uint32_t width);
  void IoWrite(uint16_t port, uint32_t width, uint32_t value);
  uint64_t MmioRead(uint64_t address, uint32_t width);
  void MmioWrite(uint64_t address, uint32_t width, uint64_t value);
  PciFunction *LatchedFunction(uint32_t *offset);
  // The function a memory-mapped configuration address reaches, if any;
  // in_window tells whether the address lies in that window at all.
  PciFunction *EcamFunction(uint64_t address, bool *in_window, uint32_t *offset);
  void Record(BusAccess::Kind kind, uint64_t address, uint32_t width, uint64_t value, bool claimed);

  std::vector<MmioMapping> mmio_;
  std::vector<IoMapping> io_;
  std::map<uint32_t, std::shared_ptr<PciFunction>> pci_;
  uint64_t now_ns_ = 0;
  uint64_t tsc_hz_ = 2'000'000'000;
  uint64_t pause_ns_ = 10;
  bool interrupts_enabled_ = true;
  uint32_t cf8_ = 0;
  bool logging_ = false;
  std::vector<BusAccess> log_;
  std::vector<BusAccess> unclaimed_;
  Bus *previous_ = nullptr;
};

}  // namespace sim
