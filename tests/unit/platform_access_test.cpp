// The hardware access seam over the simulated machine: PCI configuration
// through the 0xCF8/0xCFC pair, the memory-mapped window, and the
// read-modify-write helpers.
#include <gtest/gtest.h>

#include <memory>

#include "platform/board_config.h"
#include "platform/platform_access.h"
#include "sim/devices/sim_bus.h"

namespace {

// Runs the PCI configuration, memory and port helpers against a simulated bus and checks both the
// values they return and the accesses they cause. The fixture places one function at bus 0, device
// 31, function 0, which is 0xF8000 in packed form, and logs the bus traffic. Tests prepare device
// or bus state, call a helper, then compare the result with the device's bytes, the log or the
// interrupt flag. The parameterised suite repeats one read check over several addresses and
// widths.
class PlatformAccess : public ::testing::Test {
 protected:
  PlatformAccess() {
    lpc_ = std::make_shared<sim::PciFunction>();
    // XOR with a constant gives each of the 256 registers a different value, so a read from the
    // wrong offset cannot match.
    for (uint32_t i = 0; i < 256; i++) lpc_->Config()[i] = static_cast<uint8_t>(i ^ 0x5A);
    bus_.AddPciFunction(0, 31, 0, lpc_);
    bus_.EnableLog(true);
  }

  // The data-port access of the last configuration operation.
  sim::BusAccess DataAccess() {
    // The search runs backwards and skips other ports, because the address port is written again
    // after the data access to put the old latch back.
    for (auto it = bus_.Log().rbegin(); it != bus_.Log().rend(); ++it) {
      if (it->address >= 0xCFC && it->address <= 0xCFF) return *it;
    }
    return {};
  }

  sim::Bus bus_;
  std::shared_ptr<sim::PciFunction> lpc_;
};

struct ConfigCase {
  UINTN address;
  unsigned width;
  uint16_t data_port;
};

class PciConfigPorts : public PlatformAccess, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(PciConfigPorts, AddressLatchDataPortAndRestore) {
  const ConfigCase &c = GetParam();
  // A recognisable latch value and enabled interrupts stand for the state of an interrupted user;
  // both must be found unchanged after the read.
  bus_.SetPciAddressLatch(0x80012340u);
  bus_.SetInterruptsEnabled(true);

  uint64_t value = c.width == 1 ? PciCfgRead8(c.address) : PciCfgRead16(c.address);

  // The enable bit, bus/device/function and the dword-aligned register;
  // bits 8-11 of the packed address never reach the port.
  const uint32_t expected_latch = 0x80000000u | ((c.address >> 4) & 0x00FFFF00u) | (c.address & 0xFCu);
  // For 0xF8044 the expected latch is 0x8000F844, and 0xF8144 gives the same one. The whole log is
  // searched, as restoring the latch writes to 0xCF8 as well.
  bool latched = false;
  for (const auto &a : bus_.Log()) {
    if (a.kind == sim::BusAccess::IoWrite && a.address == 0xCF8 && a.value == expected_latch) latched = true;
  }
  EXPECT_TRUE(latched);
  EXPECT_EQ(DataAccess().address, c.data_port);
  EXPECT_EQ(DataAccess().width, c.width);
  // The low two address bits select the data port, so 0xF8047 uses 0xCFF and reads 0x44 + 3 =
  // 0x47. A 16-bit read drops bit 0: 0xF8041 uses 0xCFC and reads registers 0x40 and 0x41.
  const uint32_t reg = (c.address & 0xFC) + (c.data_port - 0xCFC);
  uint64_t want = lpc_->Config()[reg];
  if (c.width == 2) want |= static_cast<uint64_t>(lpc_->Config()[reg + 1]) << 8;
  EXPECT_EQ(value, want);
  EXPECT_EQ(bus_.PciAddressLatch(), 0x80012340u);  // another user's address is back
  EXPECT_TRUE(bus_.InterruptsEnabled());
}

INSTANTIATE_TEST_SUITE_P(Ports, PciConfigPorts,
                         ::testing::Values(ConfigCase{0xF8044, 1, 0xCFC}, ConfigCase{0xF8047, 1, 0xCFF},
                                           ConfigCase{0xF8042, 2, 0xCFE}, ConfigCase{0xF8041, 2, 0xCFC},
                                           ConfigCase{0xF8144, 1, 0xCFC}, ConfigCase{0xF80DC, 1, 0xCFC}));

TEST_F(PlatformAccess, InterruptsStayOffDuringTheAccessAndKeepTheirState) {
  // With interrupts off beforehand, the access must not turn them on when it finishes.
  bus_.SetInterruptsEnabled(false);
  PciCfgWrite16(0xF8040, 0x1801);
  EXPECT_FALSE(bus_.InterruptsEnabled());
  EXPECT_EQ(lpc_->Config()[0x40], 0x01);
  EXPECT_EQ(lpc_->Config()[0x41], 0x18);
  // The return value is the state before the call, FALSE here because interrupts were already off.
  // Passing it to InterruptsRestore is what lets such sections nest.
  EXPECT_EQ(InterruptsSaveAndDisable(), FALSE);
  bus_.SetInterruptsEnabled(true);
  EXPECT_EQ(InterruptsSaveAndDisable(), TRUE);
  EXPECT_FALSE(bus_.InterruptsEnabled());
  EXPECT_EQ(InterruptsRestore(TRUE), TRUE);
  EXPECT_TRUE(bus_.InterruptsEnabled());
}

TEST_F(PlatformAccess, ReadModifyWriteHelpersReturnTheValueWritten) {
  lpc_->Config()[0xDC] = 0x20;
  EXPECT_EQ(PciCfgOr8(0xF80DC, 0x01), 0x21);
  EXPECT_EQ(lpc_->Config()[0xDC], 0x21);

  auto ram = std::make_shared<sim::MemoryRegion>(0x100, 0, true);
  bus_.MapMmio(0x10000000, 0x100, ram);
  ram->Bytes()[4] = 0xF0;
  // The AND comes before the OR: 0xF0 & 0x3F = 0x30, then 0x30 | 0x01 = 0x31.
  EXPECT_EQ(MemAndOr8(0x10000004, 0x3F, 0x01), 0x31);
  EXPECT_EQ(ram->Bytes()[4], 0x31);
  EXPECT_EQ(MemWrite32(0x10000008, 0xA1B2C3D4), 0xA1B2C3D4u);
  EXPECT_EQ(MemRead32(0x10000008), 0xA1B2C3D4u);
  EXPECT_EQ(ram->Bytes()[8], 0xD4);
}

TEST_F(PlatformAccess, MemoryMappedConfigurationReachesTheSameFunction) {
  // PCI_EXPRESS_BASE_ADDRESS + the packed address, read as one dword.
  const uint32_t v = MemRead32(PCI_EXPRESS_BASE_ADDRESS + 0xF80F0);
  EXPECT_EQ(v, static_cast<uint32_t>(lpc_->Config()[0xF0] | lpc_->Config()[0xF1] << 8 | lpc_->Config()[0xF2] << 16 |
                                     lpc_->Config()[0xF3] << 24));
  // The log's last entry must be the whole read: one memory access four bytes wide.
  const auto &last = bus_.Log().back();
  EXPECT_EQ(last.kind, sim::BusAccess::MmioRead);
  EXPECT_EQ(last.width, 4u);  // never split into bytes
  EXPECT_TRUE(bus_.Unclaimed().empty());
}

TEST_F(PlatformAccess, NothingAnswersOutsideMappedDevices) {
  // Reads that no device claims return all ones at their width, and each counts as one unclaimed
  // access, so the 16-bit port read adds one entry and not two.
  EXPECT_EQ(MemRead8(0x20000000), 0xFF);
  EXPECT_EQ(PortRead16(0x1234), 0xFFFF);
  EXPECT_EQ(bus_.Unclaimed().size(), 2u);
}

}  // namespace
