// The simulated machine behind the host build's platform seam: I/O ports,
// memory-mapped regions, PCI configuration space (through 0xCF8/0xCFC and the
// memory-mapped window), the TSC on the machine's clock and the interrupt
// flag. Device models attach here as regions that can be mapped, moved and
// unmapped while the machine runs (a decoder following a base register); two
// regions never overlap. Every access can be logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/devices/clock.h"

namespace sim {

class Bus;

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

// An I/O device sees the absolute port number.
struct IoDevice {
  virtual ~IoDevice() = default;
  virtual uint32_t Read(uint16_t port, uint32_t width) = 0;
  virtual void Write(uint16_t port, uint32_t width, uint32_t value) = 0;
};

// One PCI function's 4 KiB configuration space with per-bit write
// behaviour. A bit is writable (takes what is written), write-one-to-clear
// (a 1 clears it, a 0 keeps it) or read-only (writes leave it alone; the
// model itself may still change it). A plain function is writable
// everywhere; models narrow that with the setters below.
class PciFunction {
 public:
  PciFunction();
  // A function with its identification hard-wired: vendor and device ids,
  // revision, class code (base, sub, interface) and header type.
  PciFunction(uint16_t vendor_id, uint16_t device_id, uint8_t revision, uint32_t class_code, uint8_t header_type);
  virtual ~PciFunction() = default;
  PciFunction(const PciFunction &) = delete;
  PciFunction &operator=(const PciFunction &) = delete;

  // Software's view: what a configuration cycle reads and writes. Virtual so
  // a test can watch the cycles themselves.
  virtual uint32_t ReadConfig(uint32_t offset, uint32_t width);
  virtual void WriteConfig(uint32_t offset, uint32_t width, uint32_t value);

  // Write behaviour of the bits set in mask, over width bytes at offset.
  void SetWritable(uint32_t offset, uint32_t width, uint32_t mask);
  void SetWriteOneToClear(uint32_t offset, uint32_t width, uint32_t mask);
  void SetReadOnly(uint32_t offset, uint32_t width, uint32_t mask);
  // Read-only with a fixed value.
  void HardWire(uint32_t offset, uint32_t width, uint32_t value);
  // The device's own view: sets or reads bits regardless of write behaviour.
  void Set(uint32_t offset, uint32_t width, uint32_t value);
  uint32_t Get(uint32_t offset, uint32_t width) const;
  // Raw bytes, for tests that plant contents.
  std::vector<uint8_t> &Config() { return config_; }

 protected:
  // Called after software wrote [offset, offset + width), so a model can
  // follow the new contents (decode a window, start an action).
  virtual void OnConfigWrite(uint32_t offset, uint32_t width) {
    (void)offset;
    (void)width;
  }
  // Called once the function sits on a bus.
  virtual void OnAttach() {}
  Bus *AttachedBus() const { return bus_; }

 private:
  friend class Bus;
  bool InRange(uint32_t offset, uint32_t width) const;
  std::vector<uint8_t> config_;
  std::vector<uint8_t> writable_;
  std::vector<uint8_t> w1c_;
  Bus *bus_ = nullptr;
};

// What a fault the machine reports is about.
enum class BusFault {
  Machine,    // the board's own wiring (overlapping windows, an unknown part)
  Undecoded,  // an access no device decodes
};

// An unmaskable stall of the processor (a system-management interrupt):
// time passes on every clock, whatever the interrupt flag says. It is taken
// before the seam operation numbered at_operation (port and memory accesses,
// TSC reads, pauses and flag changes, counted from 1 since the bus was made),
// or before the first operation at or after at_ns of virtual time; 0 leaves
// that trigger unused.
struct SmiStall {
  uint64_t at_operation = 0;
  uint64_t at_ns = 0;
  uint64_t duration_ns = 0;
};

using RegionId = uint32_t;
inline constexpr RegionId kNoRegion = 0;

// The processor's address translation after the switch to virtual
// addressing: memory-mapped accesses reach devices only through these.
struct VirtualRange {
  uint64_t virtual_base;
  uint64_t physical_base;
  uint64_t size;
};

class Bus {
 public:
  // The memory-mapped configuration space is mapped at the board's
  // PCI_EXPRESS_BASE_ADDRESS; EcamRegion() moves it.
  Bus();
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // The bus the seam talks to; a default one exists when none was made.
  static Bus &Current();

  // Regions. Map refuses (kNoRegion) an empty, wrapping or overlapping
  // range; Move refuses (false) a new place that overlaps another region
  // and then leaves the region where it was.
  RegionId MapMmio(uint64_t base, uint64_t size, std::shared_ptr<MmioDevice> device);
  RegionId MapIo(uint16_t first, uint16_t last, std::shared_ptr<IoDevice> device);
  bool MoveMmio(RegionId id, uint64_t new_base);
  bool MoveIo(RegionId id, uint16_t new_first);
  bool Unmap(RegionId id);
  bool IsMapped(RegionId id) const;
  // Base (first port for I/O) of a mapped region; ~0 when not mapped.
  uint64_t RegionBase(RegionId id) const;
  // The device answering at an address or port, or nullptr.
  MmioDevice *MmioAt(uint64_t address) const;
  IoDevice *IoAt(uint16_t port) const;

  void AddPciFunction(uint32_t bus, uint32_t device, uint32_t function, std::shared_ptr<PciFunction> model);
  std::shared_ptr<PciFunction> FindPciFunction(uint32_t bus, uint32_t device, uint32_t function) const;
  RegionId EcamRegion() const { return ecam_; }
  // The flash window as bytes, mapped read-only at [base, base + size).
  std::shared_ptr<MemoryRegion> MapFlash(uint64_t base, uint64_t size, uint8_t erased = 0xFF);

  // The machine's clock: its own unless UseClock gave it another (the
  // firmware's, so that timers fire while the processor spins). nullptr
  // goes back to an own clock that carries on from the current time.
  void UseClock(Clock *clock);
  Clock &Time() { return *clock_; }
  uint64_t NowNs() const { return clock_->NowNs(); }
  void AdvanceNs(uint64_t ns) { clock_->Advance(ns); }
  // The TSC counts at this rate from reset; deterministic, configurable.
  void SetTscHz(uint64_t hz) { tsc_hz_ = hz; }
  uint64_t TscHz() const { return tsc_hz_; }
  uint64_t Tsc() const;
  // Each pause lets this much virtual time pass, so polling loops progress.
  void SetPauseNs(uint64_t ns) { pause_ns_ = ns; }
  // True while a PAUSE lets its time pass (for a clock that treats pauses
  // apart from the time accesses take).
  bool Pausing() const { return pausing_; }
  // Time one port or memory-mapped device access takes (0 by default); the
  // device sees the access half-way through it.
  void SetAccessNs(uint64_t io_ns, uint64_t mmio_ns) {
    io_ns_ = io_ns;
    mmio_ns_ = mmio_ns;
  }
  // Time one RDTSC takes (0 by default); the count is taken as it starts.
  void SetTscReadNs(uint64_t ns) { tsc_read_ns_ = ns; }
  void ScheduleSmi(const SmiStall &smi) { smis_.push_back(smi); }
  size_t PendingSmis() const { return smis_.size(); }
  // Seam operations so far (the numbering of SmiStall::at_operation).
  uint64_t Operations() const { return operations_; }

  bool InterruptsEnabled() const { return interrupts_enabled_; }
  void SetInterruptsEnabled(bool enabled) { interrupts_enabled_ = enabled; }
  // A device's interrupt. The processor takes it before the next access of
  // its own (port, memory, TSC, flags) that finds the interrupt flag set, so
  // one raised under cli waits until after sti; the handler runs with the
  // flag clear.
  void RaiseInterrupt(std::function<void()> handler) { pending_interrupts_.push_back(std::move(handler)); }
  size_t PendingInterrupts() const { return pending_interrupts_.size(); }
  uint32_t PciAddressLatch() const { return cf8_; }
  void SetPciAddressLatch(uint32_t value) { cf8_ = value; }

  // After this, memory-mapped accesses are translated through ranges; an
  // address outside all of them is a fault (a page the OS never mapped).
  // Port I/O is not translated.
  void SetVirtualRanges(std::vector<VirtualRange> ranges);
  bool VirtualMode() const { return virtual_mode_; }

  // Faults the machine sees (an access at an unmapped virtual address, an
  // access no device decodes). The board forwards them to the firmware's
  // fault list.
  void SetFaultHandler(std::function<void(BusFault, const std::string &)> handler) {
    fault_handler_ = std::move(handler);
  }
  void ReportFault(const std::string &message, BusFault kind = BusFault::Machine);
  const std::vector<std::string> &Faults() const { return faults_; }
  const std::vector<BusFault> &FaultKinds() const { return fault_kinds_; }

  void EnableLog(bool on) { logging_ = on; }
  const std::vector<BusAccess> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Accesses that hit no device, for tests that want none. Each is also a
  // BusFault::Undecoded fault, reported once per kind, address and width so
  // that a loop polling nothing cannot flood the list.
  const std::vector<BusAccess> &Unclaimed() const { return unclaimed_; }
  void ClearUnclaimed() { unclaimed_.clear(); }
  // For a run that declares such accesses its input's business (a fuzzer's
  // addresses): they are still unclaimed, no longer faults.
  void AllowUndecoded(bool allowed) { undecoded_allowed_ = allowed; }

  uint64_t Access(uint32_t op, uint64_t address, uint32_t width, uint64_t value);

 private:
  struct Region {
    bool io;
    uint64_t base, size;
    std::shared_ptr<MmioDevice> mmio;
    std::shared_ptr<IoDevice> port;
  };
  class EcamWindow;
  bool Overlaps(bool io, uint64_t base, uint64_t size, RegionId except) const;
  const Region *Find(bool io, uint64_t address) const;
  bool Translate(uint64_t address, uint32_t width, uint64_t *physical);
  uint64_t IoRead(uint16_t port, uint32_t width);
  void IoWrite(uint16_t port, uint32_t width, uint32_t value);
  uint64_t MmioRead(uint64_t address, uint32_t width);
  void MmioWrite(uint64_t address, uint32_t width, uint64_t value);
  PciFunction *LatchedFunction(uint32_t *offset);
  // translated: false when the address had no virtual mapping (a fault of
  // its own already).
  void Record(BusAccess::Kind kind, uint64_t address, uint32_t width, uint64_t value, bool claimed,
              bool translated = true);
  void TakeDueSmis();

  std::map<RegionId, Region> regions_;
  RegionId next_id_ = 1;
  RegionId ecam_ = kNoRegion;
  std::map<uint32_t, std::shared_ptr<PciFunction>> pci_;
  FreeClock own_clock_;
  Clock *clock_ = &own_clock_;
  uint64_t tsc_hz_ = 2'000'000'000;
  uint64_t pause_ns_ = 10;
  uint64_t io_ns_ = 0;
  uint64_t mmio_ns_ = 0;
  uint64_t tsc_read_ns_ = 0;
  bool pausing_ = false;
  uint64_t operations_ = 0;
  std::vector<SmiStall> smis_;
  bool interrupts_enabled_ = true;
  std::vector<std::function<void()>> pending_interrupts_;
  uint32_t cf8_ = 0;
  bool virtual_mode_ = false;
  std::vector<VirtualRange> virtual_ranges_;
  std::function<void(BusFault, const std::string &)> fault_handler_;
  std::vector<std::string> faults_;
  std::vector<BusFault> fault_kinds_;
  std::set<std::tuple<uint8_t, uint64_t, uint32_t>> undecoded_seen_;
  bool undecoded_allowed_ = false;
  bool logging_ = false;
  std::vector<BusAccess> log_;
  std::vector<BusAccess> unclaimed_;
  Bus *previous_ = nullptr;
};

}  // namespace sim
