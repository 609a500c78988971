// Typed registers and their windows over the simulated machine: the PCI
// configuration address each access latches, the data port and width it
// uses, the latch and interrupt flag it leaves behind, and the widths the
// port, MMIO and configuration windows pick for each register.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/lpc_registers.h"
#include "platform/pm_timer.h"
#include "platform/registers.h"
#include "sim/devices/sim_bus.h"

namespace {

// Overlapping or oversized fields are refused at compile time.
static_assert(!hw::FieldsFit<lpc::ACPI_CNTL, hw::Field<3, 0>, hw::Field<4, 3>>());
// ACPI_CNTL is one byte wide, so bit 7 is its highest and a field at bit 8 cannot fit.
static_assert(!hw::FieldsFit<lpc::ACPI_CNTL, hw::Field<8, 8>>());
static_assert(hw::Field<23, 0>::MASK == 0xFFFFFF);
// The masks stay in register position: bits 15:7 for PMBASE and bits 31:14 for RCBA. Get shifts
// the field down, so a base address needs shifting back up.
static_assert(lpc::PMBASE::BA::MASK == 0xFF80 && lpc::RCBA::BA::MASK == 0xFFFFC000);

// A configuration space that notes the interrupt flag at each write.
class WatchedFunction : public sim::PciFunction {
 public:
  explicit WatchedFunction(sim::Bus &bus) : bus_(bus) {}
  // Gets one entry for each configuration write, so its size also counts the writes.
  std::vector<bool> if_at_write;

 protected:
  void OnConfigWrite(uint32_t, uint32_t) override { if_at_write.push_back(bus_.InterruptsEnabled()); }

 private:
  sim::Bus &bus_;
};

class Registers : public ::testing::Test {
 protected:
  Registers() {
    lpc_ = std::make_shared<WatchedFunction>(bus_);
    // Each byte holds its own offset, so a value shows where it was read: the word at 0x40 is
    // 0x4140.
    for (uint32_t i = 0; i < 256; i++) lpc_->Config()[i] = static_cast<uint8_t>(i);
    bus_.AddPciFunction(0, 31, 0, lpc_);
    // Gives the bus 1 row of the port table a function to reach.
    bus_.AddPciFunction(1, 31, 0, std::make_shared<sim::PciFunction>());
    // Logging starts last, which keeps the set-up out of the log that the tests index from zero.
    bus_.EnableLog(true);
  }
  // Declared before lpc_, which takes a reference to it during construction.
  sim::Bus bus_;
  std::shared_ptr<WatchedFunction> lpc_;
};

// The latch is bit 31, plus the address shifted right by 4 for bus, device and function, plus the
// register rounded down to a dword. For 0xF8047 that is 0x80000000 + 0xF800 + 0x44 = 0x8000F844,
// and the leftover 3 selects port 0xCFC + 3 = 0xCFF.
struct PortCase {
  UINTN address;
  unsigned width;
  uint32_t latch;      // written to 0xCF8
  uint16_t data_port;  // then read
};

class PciPortEncoding : public Registers, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PciPortEncoding, LatchDataPortAndOrderOfAccesses) {
  const PortCase &c = GetParam();
  // Differs from the latch values in the table, so the last logged write can match only if the old
  // latch was really put back.
  bus_.SetPciAddressLatch(0x80012340u);
  if (c.width == 1) {
    PciCfgRead8(c.address);
  } else {
    PciCfgRead16(c.address);
  }
  // Save the latch, write the address, one data access, put the latch back.
  const auto &log = bus_.Log();
  // Fatal on a mismatch, because the checks below index four entries.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, sim::BusAccess::IoRead);
  EXPECT_EQ(log[0].address, 0xCF8u);
  EXPECT_EQ(log[1].kind, sim::BusAccess::IoWrite);
  EXPECT_EQ(log[1].address, 0xCF8u);
  EXPECT_EQ(log[1].value, c.latch);
  EXPECT_EQ(log[2].kind, sim::BusAccess::IoRead);
  EXPECT_EQ(log[2].address, c.data_port);
  EXPECT_EQ(log[2].width, c.width);
  EXPECT_EQ(log[3].kind, sim::BusAccess::IoWrite);
  EXPECT_EQ(log[3].value, 0x80012340u);
}

// The port mechanism has room for an 8-bit register number, so 0x144 reaches the same register as
// 0x44. A word access keeps just bit 1 of the offset, so register 0xF2 uses 0xCFE.
INSTANTIATE_TEST_SUITE_P(
    Table, PciPortEncoding,
    ::testing::Values(PortCase{0xF8044, 1, 0x8000F844, 0xCFC}, PortCase{0xF8047, 1, 0x8000F844, 0xCFF},
                      PortCase{0xF8040, 2, 0x8000F840, 0xCFC}, PortCase{0xF8042, 2, 0x8000F840, 0xCFE},
                      PortCase{0xF8041, 2, 0x8000F840, 0xCFC},     // word aligned down within the dword
                      PortCase{0xF8144, 1, 0x8000F844, 0xCFC},     // bits 8-11 ignored
                      PortCase{0xF8F47, 1, 0x8000F844, 0xCFF},     // all of them
                      PortCase{0x100F8044, 1, 0x8000F844, 0xCFC},  // bits 28 and up ignored
                      PortCase{0x1F80DC, 1, 0x8001F8DC, 0xCFC},    // bus 1
                      PortCase{0xF80F2, 2, 0x8000F8F0, 0xCFE}));

TEST(PciFunctionAddress, PacksBusDeviceFunctionRegister) {
  EXPECT_EQ(lpc::LPC_BRIDGE.Address(0x44), 0xF8044u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((hw::PCI_FUNCTION{0, 0, 0}.Address(0x60)), 0x60u);
  EXPECT_EQ((hw::PCI_FUNCTION{0xFF, 31, 7}.Address(0xFFF)), 0xFFFFFFFu);
  // 2 << 20 is 0x200000, 3 << 15 is 0x18000 and 4 << 12 is 0x4000; with register 0x10 they add up
  // to 0x21C010.
  EXPECT_EQ((hw::PCI_FUNCTION{2, 3, 4}.Address(0x10)), 0x21C010u);
}

// Every operation, with interrupts on and off before it.
struct FlagCase {
  // Becomes part of the generated test name, so it has to stay a valid identifier.
  const char *name;
  void (*run)();
  bool writes;  // the function sees the access, and the flag at it
};
const FlagCase kOperations[] = {
    {"PciCfgRead8", [] { PciCfgRead8(0xF8044); }, false},
    {"PciCfgOr8", [] { PciCfgOr8(0xF8044, 0x80); }, true},
    {"PciCfgRead16", [] { PciCfgRead16(0xF8042); }, false},
    {"PciCfgWrite16", [] { PciCfgWrite16(0xF8040, 0x0401); }, true},
};

// Pairs the four operations with both flag states, giving eight tests.
class LatchAndInterrupts : public Registers, public ::testing::WithParamInterface<std::tuple<FlagCase, bool>> {};

TEST_P(LatchAndInterrupts, OffAroundTheAccessThenRestoredExactly) {
  const auto &[op, enabled] = GetParam();
  bus_.SetInterruptsEnabled(enabled);
  bus_.SetPciAddressLatch(0x12345678u);  // even a latch without the enable bit comes back
  op.run();
  EXPECT_EQ(bus_.InterruptsEnabled(), enabled) << op.name;
  EXPECT_EQ(bus_.PciAddressLatch(), 0x12345678u) << op.name;
  // Reads do not reach OnConfigWrite, and neither do writes to the latch port, so a
  // read-modify-write counts once.
  ASSERT_EQ(lpc_->if_at_write.size(), op.writes ? 1u : 0u) << op.name;
  // An interrupt handler that used 0xCF8 between the latch write and the data access would
  // redirect that access, so the flag must be clear here even when it started set.
  for (bool on : lpc_->if_at_write) EXPECT_FALSE(on) << op.name;
}

INSTANTIATE_TEST_SUITE_P(Operations, LatchAndInterrupts,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::Bool()), [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_On" : "_Off");
                         });

// A one-byte port that ignores port number and width. It starts at 0x21, so OR with 0x0C gives
// 0x2D, which differs from both operands.
class ByteRegister : public sim::IoDevice {
 public:
  uint32_t Read(uint16_t, uint32_t) override { return value; }
  void Write(uint16_t, uint32_t, uint32_t v) override { value = static_cast<uint8_t>(v); }
  uint8_t value = 0x21;
};

TEST_F(Registers, ReadModifyWritesReturnTheValueWrittenNotTheValueRead) {
  auto port = std::make_shared<ByteRegister>();
  bus_.MapIo(0x80, 0x80, port);
  EXPECT_EQ(PortOr8(0x80, 0x0C), 0x2D);
  EXPECT_EQ(port->value, 0x2D);
  lpc_->Config()[0x44] = 0x01;
  EXPECT_EQ(PciCfgOr8(0xF8044, 0x80), 0x81);
  EXPECT_EQ(lpc_->Config()[0x44], 0x81);
  EXPECT_EQ(PciCfgWrite16(0xF8042, 0xBEEF), 0xBEEF);
  EXPECT_EQ(lpc_->Config()[0x42], 0xEF);
  EXPECT_EQ(lpc_->Config()[0x43], 0xBE);
  // Filled with 0xF0, so the read-modify-write below gives (0xF0 & 0x0F) | 0x05 = 0x05. Returning
  // the old value would give 0xF0.
  auto ram = std::make_shared<sim::MemoryRegion>(0x10, 0xF0, true);
  bus_.MapMmio(0x30000000, 0x10, ram);
  EXPECT_EQ(MemAndOr8(0x30000003, 0x0F, 0x05), 0x05);
  EXPECT_EQ(ram->Bytes()[3], 0x05);
}

TEST_F(Registers, ProcessorPrimitivesReportTheFlagBeforeTheChange) {
  bus_.SetInterruptsEnabled(true);
  // Bit 9 of the processor flags is the interrupt flag.
  EXPECT_EQ(ReadCpuFlags() & 0x200, 0x200u);
  EXPECT_EQ(InterruptsSaveAndDisable(), TRUE);
  EXPECT_FALSE(bus_.InterruptsEnabled());
  EXPECT_EQ(InterruptsAreEnabled(), FALSE);
  // A nested save reports FALSE, so an inner restore leaves interrupts off until the outer caller
  // restores its own TRUE.
  EXPECT_EQ(InterruptsSaveAndDisable(), FALSE);
  // Restore returns the state it was asked to set: TRUE comes back here although the flag was
  // clear.
  EXPECT_EQ(InterruptsRestore(TRUE), TRUE);
  EXPECT_TRUE(bus_.InterruptsEnabled());
  EXPECT_EQ(InterruptsRestore(FALSE), FALSE);
  EXPECT_FALSE(bus_.InterruptsEnabled());
}

// Which access each window makes for a register: kind, address, width.
TEST_F(Registers, WindowsPickTheAccessOfTheRegistersWidth) {
  auto ecam_lpc = bus_.FindPciFunction(0, 31, 0);
  ecam_lpc->Config()[0xF0] = 0x01;
  ecam_lpc->Config()[0xF1] = 0xC0;
  ecam_lpc->Config()[0xF2] = 0xD1;
  ecam_lpc->Config()[0xF3] = 0xFE;
  // A register's address is the window base plus the function's address plus the offset:
  // 0x80000000 + 0xF8000 + 0xF0 = 0x800F80F0.
  const hw::PCI_MMIO_WINDOW ecam = {0x80000000, lpc::LPC_BRIDGE};
  bus_.ClearLog();
  EXPECT_EQ(ecam.Read<lpc::RCBA>(), 0xFED1C001u);
  EXPECT_EQ(lpc::RCBA::BA::Get(ecam.Read<lpc::RCBA>()) << 14, 0xFED1C000u);
  // Update makes two log entries, a byte read and a byte write.
  ecam.Update<lpc::BIOS_CNTL>(hw::Values(lpc::BIOS_CNTL::BIOSWE::Of(1)));
  const hw::PORT_WINDOW acpi = {0x400};
  // The value is ignored; what counts is the logged 4-byte read at 0x400 + 8.
  acpi.Read<pmtimer::PM1_TMR>();
  EXPECT_EQ(lpc::LPC_CONFIG.Read<lpc::PMBASE>(), 0x4140);
  EXPECT_EQ(lpc::LPC_CONFIG.Or<lpc::ACPI_CNTL>(0x80), 0xC4);

  struct Expected {
    sim::BusAccess::Kind kind;
    uint64_t address;
    uint32_t width;
  };
  const Expected expected[] = {
      {sim::BusAccess::MmioRead, 0x800F80F0, 4}, {sim::BusAccess::MmioRead, 0x800F80F0, 4},
      {sim::BusAccess::MmioRead, 0x800F80DC, 1}, {sim::BusAccess::MmioWrite, 0x800F80DC, 1},
      {sim::BusAccess::IoRead, 0x408, 4},        {sim::BusAccess::IoRead, 0xCF8, 4},
      {sim::BusAccess::IoWrite, 0xCF8, 4},       {sim::BusAccess::IoRead, 0xCFC, 2},
  };
  const auto &log = bus_.Log();
  // At least, not exactly: the list stops at the PMBASE data read, while the latch restore and the
  // ACPI_CNTL accesses follow it in the log.
  ASSERT_GE(log.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_EQ(log[i].kind, expected[i].kind) << i;
    EXPECT_EQ(log[i].address, expected[i].address) << i;
    EXPECT_EQ(log[i].width, expected[i].width) << i;
  }
  EXPECT_EQ(log[3].value, 0xDDu);  // 0xDC with BIOSWE set, the other bits as read
  EXPECT_EQ(lpc_->Config()[0x44], 0xC4);
}

TEST(RegisterFields, GetAndWithWorkOnTheNamedBitsOnly) {
  EXPECT_EQ(lpc::PMBASE::BA::Get<UINT16>(0x1801), 0x30);
  EXPECT_EQ(lpc::PMBASE::RTE::Get<UINT16>(0x1801), 1);
  // SRC covers bits 3:2, so 0xFF becomes 1111 0110: SRC reads 01, bit 0 is cleared and bit 1 keeps
  // its value.
  EXPECT_EQ(lpc::BIOS_CNTL::With(0xFF, hw::Values(lpc::BIOS_CNTL::SRC::Of(1), lpc::BIOS_CNTL::BIOSWE::Of(0))), 0xF6);
  EXPECT_EQ(pmtimer::PM1_TMR::TMR_VAL::Get<UINT32>(0xAB123456), 0x123456u);
}

}  // namespace
