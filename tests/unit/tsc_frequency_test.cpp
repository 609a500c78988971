// TSC calibration against the ACPI PM timer on the simulated machine: the
// decode check and its order of writes, the timer port, the wrap-safe end of
// the window, the scale, the bounded wait and what gets published.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>

#include "core/driver_globals.h"
#include "core/entry.h"
#include "platform/tsc_frequency.h"
#include "sim/firmware.h"
#include "sim/sim_bus.h"
#include "support/pch_timer.h"

namespace {

constexpr EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;

// A timer that answers a script of readings; each reading can let time pass
// first. After the script it repeats its last reading.
class ScriptedTimer : public sim::IoDevice {
 public:
  struct Reading {
    uint32_t value;
    uint64_t advance_ns;
  };
  ScriptedTimer(sim::Bus &bus, std::deque<Reading> script) : bus_(bus), script_(std::move(script)) {}
  uint32_t Read(uint16_t, uint32_t) override {
    reads++;
    if (!script_.empty()) {
      last_ = script_.front();
      script_.pop_front();
      bus_.AdvanceNs(last_.advance_ns);
    }
    return last_.value;
  }
  void Write(uint16_t, uint32_t, uint32_t) override {}
  size_t reads = 0;
  size_t Left() const { return script_.size(); }

 private:
  sim::Bus &bus_;
  std::deque<Reading> script_;
  Reading last_{0, 0};
};

class TscFrequency : public ::testing::Test {
 protected:
  TscFrequency() {
    StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable());
    lpc_ = std::make_shared<sim::PciFunction>();
    bus_.AddPciFunction(0, 31, 0, lpc_);
  }
  void SetBridge(uint16_t pmbase, uint8_t acpi_cntl) {
    lpc_->Config()[0x40] = static_cast<uint8_t>(pmbase);
    lpc_->Config()[0x41] = static_cast<uint8_t>(pmbase >> 8);
    lpc_->Config()[0x44] = acpi_cntl;
  }
  // The published frequency, or 0 when there is no table.
  uint64_t Published() {
    const void *table = fw_.FindConfigurationTable(kTscGuid);
    if (table == nullptr) return 0;
    uint64_t hz;
    std::memcpy(&hz, table, sizeof hz);
    return hz;
  }
  // Configuration-space writes through the data ports: (latch, port, width, value).
  struct ConfigWrite {
    uint32_t latch;
    uint64_t port;
    uint32_t width;
    uint64_t value;
  };
  std::vector<ConfigWrite> ConfigWrites() {
    std::vector<ConfigWrite> out;
    uint32_t latch = 0;
    for (const auto &a : bus_.Log()) {
      if (a.kind == sim::BusAccess::IoWrite && a.address == 0xCF8) latch = static_cast<uint32_t>(a.value);
      if (a.kind == sim::BusAccess::IoWrite && a.address >= 0xCFC && a.address <= 0xCFF)
        out.push_back({latch, a.address, a.width, a.value});
    }
    return out;
  }
  std::vector<uint64_t> TimerPortsRead() {
    std::vector<uint64_t> out;
    for (const auto &a : bus_.Log()) {
      if (a.kind == sim::BusAccess::IoRead && a.width == 4 && a.address != 0xCF8) out.push_back(a.address);
    }
    return out;
  }
  void TearDown() override { EXPECT_TRUE(fw_.Faults().empty()) << fw_.FaultReport(); }

  sim::Firmware fw_;
  sim::Bus bus_;
  std::shared_ptr<sim::PciFunction> lpc_;
};

TEST_F(TscFrequency, APublishedTableIsLeftAloneAndNoHardwareIsTouched) {
  static uint64_t theirs = 1'234'567'890;
  ASSERT_EQ(fw_.BootServices()->InstallConfigurationTable(const_cast<EFI_GUID *>(&kTscGuid), &theirs), EFI_SUCCESS);
  SetBridge(0x0401, 0x00);
  bus_.EnableLog(true);
  fw_.ClearCallLog();
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(bus_.Log().empty());
  EXPECT_EQ(fw_.Count("AllocatePool"), 0u);
  EXPECT_EQ(fw_.Count("InstallConfigurationTable"), 0u);
  EXPECT_EQ(Published(), 1'234'567'890u);
}

TEST_F(TscFrequency, DecodeOffWritesTheBaseBeforeTurningDecodeOn) {
  SetBridge(0x0000, 0x03);  // decode off, SCI routing bits set
  auto timer = std::make_shared<test::PmTimer>(bus_);
  bus_.MapIo(0x408, 0x40B, timer);
  bus_.EnableLog(true);
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);

  const auto writes = ConfigWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].latch, 0x8000F840u);  // PMBASE, word, 0x400
  EXPECT_EQ(writes[0].port, 0xCFCu);
  EXPECT_EQ(writes[0].width, 2u);
  EXPECT_EQ(writes[0].value, 0x400u);
  EXPECT_EQ(writes[1].latch, 0x8000F844u);  // then ACPI_CNTL, byte, bit 7 ORed in
  EXPECT_EQ(writes[1].width, 1u);
  EXPECT_EQ(writes[1].value, 0x83u);
  for (uint64_t port : TimerPortsRead()) EXPECT_EQ(port, 0x408u);
  EXPECT_GT(timer->reads, 1u);
  EXPECT_NE(Published(), 0u);
}

TEST_F(TscFrequency, DecodeOnKeepsThePlatformsBaseAndWritesNothing) {
  SetBridge(0x1801, 0x80);
  auto timer = std::make_shared<test::PmTimer>(bus_);
  bus_.MapIo(0x1808, 0x180B, timer);
  bus_.EnableLog(true);
  TscFrequencyInit(nullptr, fw_.SystemTable());
  EXPECT_TRUE(ConfigWrites().empty());
  const auto ports = TimerPortsRead();
  ASSERT_FALSE(ports.empty());
  for (uint64_t port : ports) EXPECT_EQ(port, 0x1808u);
  EXPECT_EQ(lpc_->Config()[0x40], 0x01);
  EXPECT_EQ(lpc_->Config()[0x41], 0x18);
}

TEST_F(TscFrequency, TheWindowEndsOnlyPastTheWrappedEndPoint) {
  SetBridge(0x0401, 0x80);
  // 0xFFFFF0 + 3579 is 0xDEB after the 24-bit wrap: readings up to and
  // including 0xDEB are inside the window, 0xDEC ends it. A plain 32-bit
  // "Now - Start > 3579" would stop at the first reading after the wrap.
  auto timer = std::make_shared<ScriptedTimer>(
      bus_, std::deque<ScriptedTimer::Reading>{{0xFFFFE0, 0},  // the reading before the window
                                               {0xFFFFF0, 0},
                                               {0xFFFFFF, 0},
                                               {0x000000, 0},
                                               {0x000DEA, 0},
                                               {0x000DEB, 0},
                                               {0x000DEC, 0},
                                               {0x1, 0}});
  bus_.MapIo(0x408, 0x40B, timer);
  MeasureTscFrequency();
  EXPECT_EQ(timer->reads, 7u);
  EXPECT_EQ(timer->Left(), 1u);
}

TEST_F(TscFrequency, TicksInTheWindowTimesAThousandArePublished) {
  SetBridge(0x0401, 0x80);
  bus_.SetTscHz(2'400'000'000);
  // The window's closing reading comes 1 ms after its first: 2,400,000 ticks.
  auto timer = std::make_shared<ScriptedTimer>(
      bus_, std::deque<ScriptedTimer::Reading>{{0x0F0, 5'000},  // before the window: its time does not count
                                               {0x100, 0},
                                               {0x100 + 3580, 1'000'000}});
  bus_.MapIo(0x408, 0x40B, timer);
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Published(), 2'400'000'000u);
  // The block is boot-services pool that stays allocated.
  EXPECT_TRUE(fw_.IsLivePool(fw_.FindConfigurationTable(kTscGuid)));
  EXPECT_EQ(fw_.Usage(EfiBootServicesData).PoolBlocks, 1u);
}

TEST_F(TscFrequency, ARunningTimerMeasuresTheMachinesTsc) {
  SetBridge(0x0401, 0x80);
  bus_.SetTscHz(2'300'000'000);
  auto timer = std::make_shared<test::PmTimer>(bus_, 0xFFF000);  // wraps during the window
  bus_.MapIo(0x408, 0x40B, timer);
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  // 3580 timer ticks are 1.000127 ms; one pause of slack.
  EXPECT_GE(Published(), 2'300'200'000u);
  EXPECT_LE(Published(), 2'300'400'000u);
}

// A running timer that raises an interrupt on the reading that opens the
// window or on the one that closes it; the handler takes 100 us.
class InterruptingTimer : public test::PmTimer {
 public:
  enum class At { Opening, Closing };
  InterruptingTimer(sim::Bus &bus, At at) : test::PmTimer(bus, 0x1000), bus_(bus), at_(at) {}
  uint32_t Read(uint16_t port, uint32_t width) override {
    const uint32_t value = test::PmTimer::Read(port, width);
    if (reads == 2) opening_ = value;  // the first reading is the one before the window
    const bool past = reads > 2 && ((value - opening_) & 0xFFFFFF) > 3579;
    if ((at_ == At::Opening && reads == 2) || (at_ == At::Closing && past && !raised_)) {
      raised_ = true;
      bus_.RaiseInterrupt([this] {
        handled_with_interrupts_on = bus_.InterruptsEnabled();
        bus_.AdvanceNs(100'000);
        handled = true;
      });
    }
    return value;
  }
  bool handled = false;
  bool handled_with_interrupts_on = false;

 private:
  sim::Bus &bus_;
  At at_;
  uint32_t opening_ = 0;
  bool raised_ = false;
};

TEST_F(TscFrequency, AnInterruptAtEitherEndOfTheWindowCountsOnBothClocksOrNeither) {
  const struct {
    const char *name;
    InterruptingTimer::At at;
  } kCases[] = {
      {"opening reading", InterruptingTimer::At::Opening},
      {"closing reading", InterruptingTimer::At::Closing},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    sim::Bus bus;
    bus.AddPciFunction(0, 31, 0, lpc_);
    SetBridge(0x0401, 0x80);
    bus.SetTscHz(2'300'000'000);
    auto timer = std::make_shared<InterruptingTimer>(bus, c.at);
    bus.MapIo(0x408, 0x40B, timer);
    const uint64_t hz = MeasureTscFrequency();
    ReadTimeStampCounter();  // the caller's next instruction, where one still pending is taken
    // Without the interrupt the window reads 2,300,292,000 give or take a
    // pause; a handler between a timer reading and its TSC reading would move
    // it by a tenth.
    EXPECT_GE(hz, 2'300'200'000u);
    EXPECT_LE(hz, 2'300'400'000u);
    EXPECT_TRUE(timer->handled);
    EXPECT_FALSE(timer->handled_with_interrupts_on);
    EXPECT_TRUE(bus.InterruptsEnabled());
  }
}

TEST_F(TscFrequency, InterruptsOffAtTheCallStayOff) {
  SetBridge(0x0401, 0x80);
  auto timer = std::make_shared<test::PmTimer>(bus_);
  bus_.MapIo(0x408, 0x40B, timer);
  bus_.SetInterruptsEnabled(false);
  EXPECT_NE(MeasureTscFrequency(), 0u);
  EXPECT_FALSE(bus_.InterruptsEnabled());
  bus_.SetInterruptsEnabled(true);
}

TEST_F(TscFrequency, AStoppedTimerEndsWithinTheBudgetAndPublishesNothing) {
  SetBridge(0x0401, 0x80);
  bus_.SetTscHz(2'000'000'000);
  bus_.SetPauseNs(1'000'000);  // 2^32 ticks in about 2,150 turns
  auto timer = std::make_shared<test::PmTimer>(bus_, 0x5000);
  timer->stopped = true;
  bus_.MapIo(0x408, 0x40B, timer);
  const uint64_t before = bus_.NowNs();
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Published(), 0u);
  EXPECT_EQ(fw_.Count("InstallConfigurationTable"), 0u);
  // 2^32 ticks at 2 GHz are 2.147 s, and the wait gives up soon after.
  const uint64_t waited = bus_.NowNs() - before;
  EXPECT_GE(waited, 2'147'000'000u);
  EXPECT_LE(waited, 2'150'000'000u);
  EXPECT_EQ(fw_.LeakReport(), "");
}

TEST_F(TscFrequency, NoBlockNoMeasurementAndNothingPublished) {
  SetBridge(0x0401, 0x80);
  auto timer = std::make_shared<test::PmTimer>(bus_);
  bus_.MapIo(0x408, 0x40B, timer);
  fw_.FailAllocation(1);
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Published(), 0u);
  EXPECT_EQ(fw_.Count("InstallConfigurationTable"), 0u);
  EXPECT_EQ(timer->reads, 0u);
}

TEST_F(TscFrequency, AFailedInstallKeepsNoBlock) {
  SetBridge(0x0401, 0x80);
  auto timer = std::make_shared<test::PmTimer>(bus_);
  bus_.MapIo(0x408, 0x40B, timer);
  fw_.FailService("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Published(), 0u);
  EXPECT_EQ(fw_.LeakReport(), "");
}

}  // namespace
