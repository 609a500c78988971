// The LPC bridge model and what it decodes: register masks, the ACPI PM
// timer behind PMBASE/ACPI_CNTL and the root-complex block behind RCBA.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/board_config.h"
#include "platform/platform_access.h"
#include "sim/devices/lpc_bridge.h"
#include "sim/devices/sim_bus.h"

namespace {

// Drives an LPC bridge model at bus 0, device 31, function 0 through the platform access calls,
// and checks what its registers keep and which addresses they open. Each test gets a fresh bus,
// timer, root-complex block and bridge; the bridge shares the last two with the fixture, so a test
// can set or stop the timer directly. Register writes go in through configuration space or its
// memory-mapped window, and their effect is read back at I/O ports or memory addresses. LpcMasks
// runs a table of register writes, while LpcDecoding starts with both decodes already on.
class Lpc : public ::testing::Test {
 protected:
  explicit Lpc(const sim::LpcOptions &options = {}) {
    timer_ = std::make_shared<sim::PmTimer>(bus_);
    rcrb_ = std::make_shared<sim::RootComplexBlock>();
    lpc_ = std::make_shared<sim::LpcBridge>(options, timer_, rcrb_);
    bus_.AddPciFunction(0, 31, 0, lpc_);
  }
  // Declared first, so it is destroyed after the pointers below; the timer is constructed from it
  // and counts the time it advances.
  sim::Bus bus_;
  std::shared_ptr<sim::PmTimer> timer_;
  std::shared_ptr<sim::RootComplexBlock> rcrb_;
  std::shared_ptr<sim::LpcBridge> lpc_;
};

struct MaskCase {
  const char *name;
  uint32_t reg;
  // In bytes: 1 and 2 have their own branches in the test, anything else is accessed as 4.
  uint32_t width;
  uint32_t written;
  uint32_t read;
};

class LpcMasks : public Lpc, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(LpcMasks, RegisterReadsWhatItsBitsKeep) {
  const MaskCase &c = GetParam();
  // 0xF8000 is device 31 shifted left by 15, function 0; the register offset goes in the low 12
  // bits.
  const uint64_t ecam = PCI_EXPRESS_BASE_ADDRESS + 0xF8000 + c.reg;
  if (c.width == 2) {
    PciCfgWrite16(0xF8000 + c.reg, static_cast<UINT16>(c.written));
    EXPECT_EQ(PciCfgRead16(0xF8000 + c.reg), c.read);
  } else if (c.width == 1) {
    MemWrite8(ecam, static_cast<UINT8>(c.written));
    EXPECT_EQ(PciCfgRead8(0xF8000 + c.reg), c.read);
  } else {
    MemWrite32(ecam, c.written);
    EXPECT_EQ(MemRead32(ecam), c.read);
  }
}

// PMBASE keeps bits 15:7 and bit 0 always reads 1: 0x187E & 0xFF80 is 0x1800, which reads 0x1801.
// RCBA keeps bits 31:14 and the enable in bit 0, so 0xFED1FFFF reads 0xFED1C001. The
// identification register ignores writes and reads the device in its upper half, the vendor in its
// lower half.
INSTANTIATE_TEST_SUITE_P(Registers, LpcMasks,
                         ::testing::Values(MaskCase{"PmbaseKept", 0x40, 2, 0x0401, 0x0401},
                                           MaskCase{"PmbaseAllOnes", 0x40, 2, 0xFFFF, 0xFF81},
                                           MaskCase{"PmbaseZero", 0x40, 2, 0x0000, 0x0001},
                                           MaskCase{"PmbaseLowBits", 0x40, 2, 0x187E, 0x1801},
                                           MaskCase{"PmbaseUpperWord", 0x40, 4, 0xFFFFFFFF, 0x0000FF81},
                                           MaskCase{"AcpiCntl", 0x44, 1, 0xFF, 0x87},
                                           MaskCase{"BiosCntl", 0xDC, 1, 0xFF, 0x2F},
                                           MaskCase{"Rcba", 0xF0, 4, 0xFFFFFFFF, 0xFFFFC001},
                                           MaskCase{"RcbaReserved", 0xF0, 4, 0xFED1FFFF, 0xFED1C001},
                                           MaskCase{"VendorDevice", 0x00, 4, 0x12345678, 0x29188086}),
                         [](const auto &info) { return std::string(info.param.name); });

// Bits 1 and 5 can be set by a write but not cleared by one, while bits 0, 2 and 3 follow each
// write. Writing 0 over 0x23 therefore drops only bit 0 and leaves 0x22.
TEST_F(Lpc, BiosLockBitsStaySetOnceSet) {
  MemWrite8(PCI_EXPRESS_BASE_ADDRESS + 0xF80DC, 0x2B);  // BIOSWE, BLE, SRC=10b, SMM_BWP
  EXPECT_EQ(PciCfgRead8(0xF80DC), 0x2B);
  MemAndOr8(PCI_EXPRESS_BASE_ADDRESS + 0xF80DC, 0xF3, 0x00);  // SRC cleared, the rest written back
  EXPECT_EQ(PciCfgRead8(0xF80DC), 0x23);
  MemWrite8(PCI_EXPRESS_BASE_ADDRESS + 0xF80DC, 0x00);
  EXPECT_EQ(PciCfgRead8(0xF80DC), 0x22);  // BLE and SMM_BWP clear only at reset
}

TEST_F(Lpc, TimerAppearsMovesAndDisappearsWithPmbaseAndAcpiDecode) {
  uint16_t port = 0;
  EXPECT_FALSE(lpc_->TimerDecoded(&port));
  EXPECT_EQ(PortRead32(0x408), 0xFFFFFFFFu);  // decode off hides the timer

  PciCfgWrite16(0xF8040, 0x0400);
  EXPECT_EQ(PortRead32(0x408), 0xFFFFFFFFu);  // a base alone decodes nothing
  PciCfgOr8(0xF8044, 0x80);
  ASSERT_TRUE(lpc_->TimerDecoded(&port));
  // The timer sits 8 bytes above the base: 0x400 + 8.
  EXPECT_EQ(port, 0x408);
  bus_.AdvanceNs(1'000'000'000);
  // One simulated second at 3.579545 MHz, still below the 24-bit limit of 16,777,216, so no wrap
  // shows here.
  EXPECT_EQ(PortRead32(0x408), 3'579'545u);

  // Moving the base does not reset the count, and no simulated time passes, so the same value
  // appears at the new port.
  PciCfgWrite16(0xF8040, 0x1801);
  EXPECT_EQ(PortRead32(0x1808), 3'579'545u);
  EXPECT_EQ(PortRead32(0x408), 0xFFFFFFFFu);

  MemWrite8(PCI_EXPRESS_BASE_ADDRESS + 0xF8044, 0x00);
  EXPECT_FALSE(lpc_->TimerDecoded(&port));
  EXPECT_EQ(PortRead32(0x1808), 0xFFFFFFFFu);
}

class LpcDecoding : public Lpc {
 protected:
  // The values are positional: 0x1801 puts the timer at 0x1808, 0x80 turns its decode on, and
  // 0xFED1C001 is base 0xFED1C000 with the enable bit set.
  LpcDecoding() : Lpc(sim::LpcOptions{0x8086, 0x2918, 0x02, 0x1801, 0x80, 0x00, 0xFED1C001}) {}
};

TEST_F(LpcDecoding, TimerIsTwentyFourBitsAndWraps) {
  timer_->SetCount(0xFFFFF0);
  EXPECT_EQ(PortRead32(0x1808), 0xFFFFF0u);
  // 0xFFFFF0 + 20 is 0x1000004, which wraps to 0x000004. 5,587 ns would fall just short of the
  // twentieth tick.
  bus_.AdvanceNs(5'588);  // 20 ticks of 279.37 ns
  EXPECT_EQ(PortRead32(0x1808), 0x000004u);
  EXPECT_EQ(PortRead8(0x1808), 0x04);
  EXPECT_EQ(PortRead8(0x180B), 0x00);  // bits 31:24 read 0
  PortWrite32(0x1808, 0x123456);       // read-only
  EXPECT_EQ(PortRead32(0x1808), 0x000004u);
}

TEST_F(LpcDecoding, StoppedTimerHoldsItsValueUntilStarted) {
  bus_.AdvanceNs(1'000'000);
  timer_->Stop();
  const uint32_t held = PortRead32(0x1808);
  EXPECT_EQ(held, 3579u);
  bus_.AdvanceNs(10'000'000);
  EXPECT_EQ(PortRead32(0x1808), held);
  timer_->Start();
  bus_.AdvanceNs(1'000'000);
  // 1 ms is 3579.545 ticks: 3579 or 3580 by the phase of the oscillator.
  const uint32_t resumed = PortRead32(0x1808);
  EXPECT_GE(resumed, 7158u);
  EXPECT_LE(resumed, 7159u);
}

TEST_F(LpcDecoding, RootComplexBlockFollowsRcba) {
  uint64_t base = 0;
  ASSERT_TRUE(lpc_->RcbaDecoded(&base));
  EXPECT_EQ(base, 0xFED1C000u);
  MemWrite32(0xFED1C000 + 0x3410, 0x2005);  // unmodelled registers keep what is written
  EXPECT_EQ(MemRead32(0xFED1C000 + 0x3410), 0x2005u);

  MemWrite32(PCI_EXPRESS_BASE_ADDRESS + 0xF80F0, 0xFEC00001);
  EXPECT_EQ(MemRead32(0xFEC00000 + 0x3410), 0x2005u);
  EXPECT_EQ(MemRead32(0xFED1C000 + 0x3410), 0xFFFFFFFFu);

  MemWrite32(PCI_EXPRESS_BASE_ADDRESS + 0xF80F0, 0xFEC00000);  // enable off
  EXPECT_FALSE(lpc_->RcbaDecoded(&base));
  EXPECT_EQ(MemRead32(0xFEC00000 + 0x3410), 0xFFFFFFFFu);
  // Both reads where nothing decodes any more are faults; nothing else is.
  ASSERT_EQ(bus_.Faults().size(), 2u);
  EXPECT_EQ(bus_.FaultKinds(), (std::vector<sim::BusFault>{sim::BusFault::Undecoded, sim::BusFault::Undecoded}));
  EXPECT_NE(bus_.Faults()[0].find("memory read at 0xFED1F410"), std::string::npos) << bus_.Faults()[0];
  EXPECT_NE(bus_.Faults()[1].find("memory read at 0xFEC03410"), std::string::npos) << bus_.Faults()[1];
}

TEST_F(LpcDecoding, AWindowOntoAnotherDeviceIsAFault) {
  // RCBA moved onto the configuration space itself.
  MemWrite32(PCI_EXPRESS_BASE_ADDRESS + 0xF80F0, static_cast<uint32_t>(PCI_EXPRESS_BASE_ADDRESS) | 1);
  // An assertion that stops the test, because the next line indexes the first fault.
  ASSERT_EQ(bus_.Faults().size(), 1u);
  EXPECT_NE(bus_.Faults()[0].find("root-complex"), std::string::npos);
}

}  // namespace
