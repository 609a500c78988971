// The simulated bus: regions that map, move and unmap without overlapping,
// PCI functions whose bits are writable, write-one-to-clear or read-only,
// reached alike through 0xCF8/0xCFC and the memory-mapped space, and the
// processor's translation after the switch to virtual addressing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/board_config.h"
#include "platform/platform_access.h"
#include "sim/devices/sim_bus.h"

namespace {

// Answers every read with its own tag, so a test sees which device answered.
struct Tagged : sim::MmioDevice, sim::IoDevice {
  explicit Tagged(uint32_t tag) : tag(tag) {}
  uint64_t Read(uint64_t offset, uint32_t) override { return tag + offset; }
  void Write(uint64_t offset, uint32_t, uint64_t value) override { last_write = offset << 32 | value; }
  uint32_t Read(uint16_t port, uint32_t) override { return tag + port; }
  void Write(uint16_t, uint32_t, uint32_t) override {}
  uint32_t tag;
  uint64_t last_write = 0;
};

TEST(SimBusRegions, MapRefusesOverlapsAndMoveKeepsTheOldPlaceWhenRefused) {
  sim::Bus bus;
  auto a = std::make_shared<Tagged>(0x1000);
  auto b = std::make_shared<Tagged>(0x2000);
  const sim::RegionId ra = bus.MapMmio(0x10000000, 0x1000, a);
  const sim::RegionId rb = bus.MapMmio(0x10002000, 0x1000, b);
  ASSERT_NE(ra, sim::kNoRegion);
  ASSERT_NE(rb, sim::kNoRegion);

  struct Refused {
    uint64_t base, size;
  } refused[] = {{0x10000FFF, 2}, {0x0FFFF000, 0x1001}, {0x10002800, 0x10}, {0x10000000, 0}, {~0ULL - 4, 0x10}};
  for (const Refused &r : refused) {
    EXPECT_EQ(bus.MapMmio(r.base, r.size, a), sim::kNoRegion) << std::hex << r.base << "+" << r.size;
  }
  // The memory-mapped configuration space is a region too.
  EXPECT_EQ(bus.MapMmio(PCI_EXPRESS_BASE_ADDRESS + 0x1000, 0x1000, a), sim::kNoRegion);

  EXPECT_FALSE(bus.MoveMmio(ra, 0x10002800));
  EXPECT_EQ(MemRead32(0x10000010), 0x1010u);
  EXPECT_TRUE(bus.MoveMmio(ra, 0x10001000));
  EXPECT_EQ(MemRead32(0x10001010), 0x1010u);
  EXPECT_EQ(MemRead8(0x10000010), 0xFF);  // nothing at the old place

  EXPECT_TRUE(bus.Unmap(rb));
  EXPECT_FALSE(bus.Unmap(rb));
  EXPECT_EQ(MemRead32(0x10002000), 0xFFFFFFFFu);
  EXPECT_NE(bus.MapMmio(0x10002000, 0x1000, b), sim::kNoRegion);  // the range is free again
}

TEST(SimBusRegions, IoRegionsMoveAndUnmap) {
  sim::Bus bus;
  auto dev = std::make_shared<Tagged>(0x50000);
  const sim::RegionId r = bus.MapIo(0x400, 0x47F, dev);
  ASSERT_NE(r, sim::kNoRegion);
  EXPECT_EQ(bus.MapIo(0x47F, 0x480, dev), sim::kNoRegion);
  EXPECT_EQ(PortRead32(0x408), 0x50408u);
  EXPECT_TRUE(bus.MoveIo(r, 0x1800));
  EXPECT_EQ(PortRead32(0x1808), 0x51808u);
  EXPECT_EQ(PortRead32(0x408), 0xFFFFFFFFu);
  EXPECT_FALSE(bus.MoveIo(r, 0xFFC0));  // would run past port 0xFFFF
  EXPECT_TRUE(bus.Unmap(r));
  EXPECT_EQ(PortRead16(0x1808), 0xFFFF);
}

// A function with one register of each kind at 0x40: byte 0 writable in
// bits 7:4 only, byte 1 write-one-to-clear, bytes 2-3 read-only.
class MaskedFunction : public ::testing::Test {
 protected:
  MaskedFunction() : fn_(std::make_shared<sim::PciFunction>(0x8086, 0x1234, 0x05, 0x0C0500, 0x00)) {
    fn_->SetReadOnly(0x40, 4, 0xFFFFFFFF);
    fn_->SetWritable(0x40, 1, 0xF0);
    fn_->SetWriteOneToClear(0x41, 1, 0xFF);
    fn_->Set(0x40, 4, 0xBEEFA50F);
    bus_.AddPciFunction(0, 3, 2, fn_);
  }
  sim::Bus bus_;
  std::shared_ptr<sim::PciFunction> fn_;
};

TEST_F(MaskedFunction, WritesFollowEachBitsKind) {
  // Through the port pair: bus 0, device 3, function 2, register 0x40.
  PciCfgWrite16(0x1A040, 0x0F3C);
  // bits 7:4 take 3, bits 3:0 keep F; 0x0F clears bits 3:0 of 0xA5; read-only word kept.
  EXPECT_EQ(fn_->Get(0x40, 4), 0xBEEFA03Fu);
  PciCfgWrite16(0x1A040, 0x0000);  // zeros clear no status bit, writable bits take 0
  EXPECT_EQ(fn_->Get(0x40, 4), 0xBEEFA00Fu);
  // The identification is hard-wired.
  PciCfgWrite16(0x1A000, 0xFFFF);
  EXPECT_EQ(PciCfgRead16(0x1A000), 0x8086);
  EXPECT_EQ(PciCfgRead16(0x1A002), 0x1234);
}

TEST_F(MaskedFunction, BothMechanismsSeeTheSameContents) {
  const uint64_t ecam = PCI_EXPRESS_BASE_ADDRESS + 0x1A000;
  MemWrite32(ecam + 0x40, 0xFFFFFFF0);  // memory-mapped write: clears byte 1, sets bits 7:4
  EXPECT_EQ(PciCfgRead16(0x1A040), 0x00FF);
  EXPECT_EQ(PciCfgRead8(0x1A043), 0xBE);
  PciCfgWrite16(0x1A040, 0x0010);
  EXPECT_EQ(MemRead32(ecam + 0x40), 0xBEEF001Fu);
  EXPECT_EQ(MemRead16(ecam + 0x02), 0x1234);
  // An absent function reads all ones either way.
  EXPECT_EQ(PciCfgRead16(0x1B000), 0xFFFF);
  EXPECT_EQ(MemRead32(PCI_EXPRESS_BASE_ADDRESS + 0x1B000), 0xFFFFFFFFu);
}

TEST_F(MaskedFunction, TheConfigurationWindowMoves) {
  ASSERT_TRUE(bus_.MoveMmio(bus_.EcamRegion(), 0xB0000000));
  EXPECT_EQ(MemRead16(0xB001A002), 0x1234);
  EXPECT_EQ(MemRead16(PCI_EXPRESS_BASE_ADDRESS + 0x1A002), 0xFFFF);
  EXPECT_EQ(PciCfgRead16(0x1A002), 0x1234);  // the port pair does not move
}

TEST(SimBusVirtual, DevicesAnswerOnlyAtTheirVirtualAddressesAfterTheSwitch) {
  sim::Bus bus;
  auto dev = std::make_shared<Tagged>(0x7000);
  ASSERT_NE(bus.MapMmio(0xFED1C000, 0x4000, dev), sim::kNoRegion);
  auto port = std::make_shared<Tagged>(0x100000);
  ASSERT_NE(bus.MapIo(0x408, 0x40B, port), sim::kNoRegion);
  EXPECT_EQ(MemRead32(0xFED1F804), 0x7000u + 0x3804);

  bus.SetVirtualRanges({{0xFFFF8000FED1C000, 0xFED1C000, 0x4000}});
  EXPECT_TRUE(bus.Faults().empty());
  EXPECT_EQ(MemRead32(0xFFFF8000FED1F804), 0x7000u + 0x3804);
  MemWrite8(0xFFFF8000FED1C010, 0x5A);
  EXPECT_EQ(dev->last_write, 0x10ULL << 32 | 0x5A);
  EXPECT_EQ(PortRead32(0x408), 0x100408u);  // ports are not translated

  EXPECT_EQ(MemRead32(0xFED1F804), 0xFFFFFFFFu);  // the physical address is gone
  ASSERT_EQ(bus.Faults().size(), 1u);
  EXPECT_NE(bus.Faults()[0].find("0xFED1F804"), std::string::npos) << bus.Faults()[0];
  // An access running off the end of a mapped range faults too.
  MemRead32(0xFFFF8000FED1FFFE);
  EXPECT_EQ(bus.Faults().size(), 2u);
}

// An access no device decodes is a fault of its own kind, reported once per
// kind, address and width (a loop polling nothing does not flood the list)
// and still listed among the unclaimed accesses; one that a device decodes is
// not.
TEST(SimBusDecode, AnAccessNothingDecodesIsAFault) {
  sim::Bus bus;
  auto dev = std::make_shared<Tagged>(0x7000);
  const sim::RegionId bar = bus.MapMmio(0xFEB00000, 0x1000, dev);
  ASSERT_NE(bar, sim::kNoRegion);
  MemWrite32(0xFEB00010, 1);
  EXPECT_TRUE(bus.Faults().empty());

  ASSERT_TRUE(bus.Unmap(bar));  // the BAR turned off
  MemWrite32(0xFEB00010, 1);
  MemWrite32(0xFEB00010, 2);  // the same access again: no new fault
  MemWrite16(0xFEB00010, 3);  // another width: a new one
  MemRead8(0x3800);           // an address no device ever had
  PortRead16(0x1234);
  EXPECT_EQ(bus.Unclaimed().size(), 5u);
  const std::vector<std::string> expected = {
      "no device decodes the 4-byte memory write at 0xFEB00010 (value 0x1)",
      "no device decodes the 2-byte memory write at 0xFEB00010 (value 0x3)",
      "no device decodes the 1-byte memory read at 0x3800",
      "no device decodes the 2-byte port read at 0x1234",
  };
  EXPECT_EQ(bus.Faults(), expected);
  EXPECT_EQ(bus.FaultKinds(), std::vector<sim::BusFault>(4, sim::BusFault::Undecoded));

  // A run that declares them its input's business still sees them unclaimed.
  bus.AllowUndecoded(true);
  MemWrite8(0x4000, 1);
  EXPECT_EQ(bus.Unclaimed().size(), 6u);
  EXPECT_EQ(bus.Faults().size(), 4u);
}

TEST(SimBusClock, TscFollowsTheClockAtItsRateAndPausesMoveIt) {
  sim::Bus bus;
  bus.SetTscHz(2'400'000'000);
  bus.SetPauseNs(25);
  const UINT64 start = ReadTsc();
  bus.AdvanceNs(1'000'000);
  EXPECT_EQ(ReadTsc() - start, 2'400'000u);
  for (int i = 0; i < 40; i++) CpuPause();
  EXPECT_EQ(ReadTsc() - start, 2'402'400u);
  bus.SetAccessNs(1000, 0);
  PortRead8(0x80);
  EXPECT_EQ(bus.NowNs(), 1'002'000u);
}

TEST(SimBusInterrupts, TakenBeforeTheNextInstructionWithTheFlagSetAndRunWithItClear) {
  sim::Bus bus;
  std::vector<bool> flag_in_handler;
  auto handler = [&] { flag_in_handler.push_back(bus.InterruptsEnabled()); };

  bus.RaiseInterrupt(handler);
  EXPECT_EQ(bus.PendingInterrupts(), 1u);
  ReadTsc();
  ASSERT_EQ(flag_in_handler.size(), 1u);
  EXPECT_FALSE(flag_in_handler[0]);
  EXPECT_TRUE(bus.InterruptsEnabled());
  EXPECT_EQ(bus.PendingInterrupts(), 0u);

  // Raised under cli it waits until after sti.
  InterruptsSaveAndDisable();
  bus.RaiseInterrupt(handler);
  ReadTsc();
  PortRead8(0x80);
  InterruptsRestore(TRUE);
  EXPECT_EQ(flag_in_handler.size(), 1u);
  ReadTsc();
  EXPECT_EQ(flag_in_handler.size(), 2u);
}

}  // namespace

namespace {

// A port and a memory-mapped register that note the time they are reached.
struct Stamped : sim::MmioDevice, sim::IoDevice {
  explicit Stamped(sim::Bus &bus) : bus(bus) {}
  uint64_t Read(uint64_t, uint32_t) override { return at = bus.NowNs(); }
  void Write(uint64_t, uint32_t, uint64_t) override { at = bus.NowNs(); }
  uint32_t Read(uint16_t, uint32_t) override { return static_cast<uint32_t>(at = bus.NowNs()); }
  void Write(uint16_t, uint32_t, uint32_t) override { at = bus.NowNs(); }
  sim::Bus &bus;
  uint64_t at = 0;
};

TEST(SimBusClock, EachAccessAndRdtscTakesItsTimeAndTheDeviceSeesItHalfWay) {
  const struct {
    const char *name;
    std::function<uint64_t()> op;
    uint64_t takes_ns;
    std::optional<uint64_t> device_at_ns;  // unset: no device reached
  } kCases[] = {
      {"port read", [] { return PortRead32(0x500); }, 1'000, 500},
      {"port write", [] { return (PortWrite8(0x500, 1), uint64_t{0}); }, 1'000, 500},
      {"memory-mapped read", [] { return MemRead32(0x10000000); }, 250, 125},
      {"memory-mapped write", [] { return (MemWrite32(0x10000000, 1), uint64_t{0}); }, 250, 125},
      {"RDTSC", [] { return ReadTsc(); }, 20, std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    sim::Bus bus;
    auto device = std::make_shared<Stamped>(bus);
    bus.MapIo(0x500, 0x503, device);
    bus.MapMmio(0x10000000, 0x1000, device);
    bus.SetTscHz(1'000'000'000);
    bus.SetAccessNs(1'000, 250);
    bus.SetTscReadNs(20);
    bus.AdvanceNs(10'000);
    const uint64_t value = c.op();
    EXPECT_EQ(bus.NowNs(), 10'000 + c.takes_ns);
    if (c.device_at_ns) {
      EXPECT_EQ(device->at, 10'000 + *c.device_at_ns);
    } else {
      EXPECT_EQ(value, 10'000u);  // the count as the instruction starts
    }
  }
}

TEST(SimBusSmi, AStallTakenBeforeItsOperationOrAtItsTimeWhateverTheInterruptFlag) {
  sim::Bus bus;
  bus.SetTscHz(1'000'000'000);
  // Before the third operation from here, with interrupts off.
  InterruptsSaveAndDisable();
  const uint64_t from = bus.Operations();
  bus.ScheduleSmi({from + 3, 0, 50'000});
  const UINT64 t1 = ReadTsc();  // from + 1
  const UINT64 t2 = ReadTsc();  // from + 2
  EXPECT_EQ(bus.PendingSmis(), 1u);
  const UINT64 t3 = ReadTsc();  // the stall, then the read
  EXPECT_EQ(bus.PendingSmis(), 0u);
  EXPECT_EQ(t2 - t1, 0u);
  EXPECT_EQ(t3 - t2, 50'000u);
  EXPECT_FALSE(bus.InterruptsEnabled());
  InterruptsRestore(TRUE);

  // At a virtual time: taken at the first operation at or past it.
  bus.ScheduleSmi({0, bus.NowNs() + 1'000, 20'000});
  bus.SetPauseNs(400);
  CpuPause();
  CpuPause();
  EXPECT_EQ(bus.PendingSmis(), 1u);
  const uint64_t before = bus.NowNs();
  CpuPause();  // now 800 ns on: not yet
  CpuPause();  // 1,200 ns on: the stall, then the pause
  EXPECT_EQ(bus.PendingSmis(), 0u);
  EXPECT_EQ(bus.NowNs() - before, 800u + 20'000u);
}

}  // namespace
