// TSC calibration against the ACPI PM timer on the simulated machine: the
// decode check and its order of writes, the timer port, the wrap-safe end of
// the window, the scale, the bounded wait and what gets published.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/driver_globals.h"
#include "entry/entry.h"
#include "platform/tsc_frequency.h"
#include "sim/devices/sim_bus.h"
#include "sim/uefi_core/firmware.h"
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
  // A bus of a test's own: the fixture's LPC bridge at 0:31.0, the TSC at
  // tsc_hz.
  void WireBridge(sim::Bus &bus, uint64_t tsc_hz) {
    bus.AddPciFunction(0, 31, 0, lpc_);
    bus.SetTscHz(tsc_hz);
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

TEST_F(TscFrequency, TheTscTicksOverTheTimerTicksMeasuredArePublished) {
  // 2.4 GHz; the time passes inside a reading of the window, whose two ends
  // then lie 1 ms (or 1.1 ms) of TSC apart.
  const struct {
    const char *name;
    uint32_t start, close;
    uint64_t ns;
    uint64_t hz;
  } kCases[] = {
      {"closing 3580 ticks past the start", 0x100, 0x100 + 3580, 1'000'000, 2'399'694'972},
      {"the same across the 24-bit wrap", 0xFFFFF0, 0xDEC, 1'000'000, 2'399'694'972},
      {"closing late, 3938 ticks past", 0x100, 0x100 + 3938, 1'100'000, 2'399'694'972},
      {"closing late at 3600 ticks", 0x100, 0x100 + 3600, 1'000'000, 2'386'363'333},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    sim::Bus bus;
    WireBridge(bus, 2'400'000'000);
    SetBridge(0x0401, 0x80);
    bus.SetPauseNs(0);
    auto timer = std::make_shared<ScriptedTimer>(
        bus, std::deque<ScriptedTimer::Reading>{{(c.start - 0x10) & 0xFFFFFF, 5'000},  // before the window
                                                {c.start, 0},
                                                {(c.start + 10) & 0xFFFFFF, c.ns},
                                                {c.close, 0}});
    bus.MapIo(0x408, 0x40B, timer);
    EXPECT_EQ(MeasureTscFrequency(), c.hz);
    EXPECT_EQ(timer->Left(), 0u);
  }
}

TEST_F(TscFrequency, TheMeasuredValueIsPublishedInAPoolBlockThatStays) {
  SetBridge(0x0401, 0x80);
  auto timer = std::make_shared<test::PmTimer>(bus_);
  bus_.MapIo(0x408, 0x40B, timer);
  EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_GE(Published(), 1'999'442'000u);
  EXPECT_LE(Published(), 2'000'558'000u);
  EXPECT_TRUE(fw_.IsLivePool(fw_.FindConfigurationTable(kTscGuid)));
  EXPECT_EQ(fw_.Usage(EfiBootServicesData).PoolBlocks, 1u);
}

// The calibration on a running timer with the costs of real hardware, at 64
// phases of the timer's tick against the clock: each within a timer tick in
// the window (279 ppm) of the true rate, and centred on it.
TEST_F(TscFrequency, ARunningTimerMeasuresTheMachinesTscCentredOnItsRate) {
  SetBridge(0x0401, 0x80);
  constexpr double kHz = 2'300'000'000.0;
  double sum_ppm = 0;
  for (int phase = 0; phase < 64; phase++) {
    sim::Bus bus;
    WireBridge(bus, 2'300'000'000);
    bus.SetAccessNs(1'000, 250);
    bus.SetTscReadNs(20);
    bus.AdvanceNs(static_cast<uint64_t>(phase) * 37);
    auto timer = std::make_shared<test::PmTimer>(bus, 0xFFF000);  // wraps during the window
    bus.MapIo(0x408, 0x40B, timer);
    const double ppm = (static_cast<double>(MeasureTscFrequency()) - kHz) / kHz * 1e6;
    EXPECT_LE(std::abs(ppm), 280.0) << "phase " << phase;
    sum_ppm += ppm;
  }
  // Counting the window as exactly 1 ms of 3580 ticks read 87 to 174 ppm high.
  EXPECT_LE(std::abs(sum_ppm / 64), 30.0);
}

// A timer that notes when it is read and can act once on the first reading
// `at` ticks or more past the window's opening one.
class WatchedTimer : public test::PmTimer {
 public:
  WatchedTimer(sim::Bus &bus, std::vector<uint64_t> &read_ns, uint32_t at, std::function<void(sim::Bus &)> act)
      : test::PmTimer(bus, 0x2000), bus_(bus), read_ns_(read_ns), at_(at), act_(std::move(act)) {}
  uint32_t Read(uint16_t port, uint32_t width) override {
    const uint32_t value = test::PmTimer::Read(port, width);
    read_ns_.push_back(bus_.NowNs());
    if (read_ns_.size() == 2) opening_ = value;  // the first reading is the one before the window
    if (act_ && !acted_ && read_ns_.size() > 2 && ((value - opening_) & 0xFFFFFF) >= at_) {
      acted_ = true;
      act_(bus_);
    }
    return value;
  }

 private:
  sim::Bus &bus_;
  std::vector<uint64_t> &read_ns_;
  uint32_t at_;
  std::function<void(sim::Bus &)> act_;
  uint32_t opening_ = 0;
  bool acted_ = false;
};

// What the stalls of a real board do to the result at 2.3 GHz: none moves it
// by more than the window's tick (279 ppm) and a small part of a timer
// read. Counting the window as 3580 ticks, they read +9.7 %, +0.24 %, +1.9 %
// and -2 % off; taking the midpoint of a stalled bracket, up to 1 %.
TEST_F(TscFrequency, StallsAtTheWindowsEndsCountOnBothClocks) {
  SetBridge(0x0401, 0x80);
  constexpr uint64_t kTscHz = 2'300'000'000;
  struct Run {
    uint64_t hz = 0;
    std::vector<uint64_t> read_ns;
  };
  auto measure = [&](uint64_t io_ns, uint32_t at, std::function<void(sim::Bus &)> act,
                     std::optional<sim::SmiStall> smi) {
    Run run;
    sim::Bus bus;
    WireBridge(bus, kTscHz);
    bus.SetAccessNs(io_ns, 250);
    bus.SetTscReadNs(20);
    if (smi) bus.ScheduleSmi(*smi);
    auto timer = std::make_shared<WatchedTimer>(bus, run.read_ns, at, std::move(act));
    bus.MapIo(0x408, 0x40B, timer);
    run.hz = MeasureTscFrequency();
    ReadTimeStampCounter();  // where a pending interrupt is taken at the latest
    EXPECT_EQ(bus.PendingSmis(), 0u);
    EXPECT_EQ(bus.PendingInterrupts(), 0u);
    return run;
  };
  auto error = [&](uint64_t hz) { return std::abs((static_cast<double>(hz) - kTscHz) / kTscHz); };
  constexpr double kTick = 1.0 / 3580;

  // A 100 us interrupt handler at tick 3570, between two samples.
  const Run handler = measure(
      1'000, 3570, [](sim::Bus &bus) { bus.RaiseInterrupt([&bus] { bus.AdvanceNs(100'000); }); }, std::nullopt);
  EXPECT_LE(error(handler.hz), kTick) << handler.hz;
  // 7 us timer reads.
  const Run slow = measure(7'000, 0, {}, std::nullopt);
  EXPECT_LE(error(slow.hz), kTick) << slow.hz;
  // A 20 us SMI wherever it falls around tick 3575 or around the window's
  // opening reading: every 50 ns over more than two samples' length.
  const Run clean = measure(1'000, 0, {}, std::nullopt);
  ASSERT_GE(clean.read_ns.size(), 3u);
  const uint64_t opening = clean.read_ns[1];
  const uint64_t tick3575 = opening + 3575ull * 1'000'000'000 / 3'579'545;
  for (const uint64_t around : {tick3575 - 1'000, opening - 1'000}) {
    for (uint64_t d = 0; d < 2'500; d += 50) {
      const Run smi = measure(1'000, 0, {}, sim::SmiStall{0, around + d, 20'000});
      EXPECT_LE(error(smi.hz), kTick + 100e-6) << "SMI at " << around + d << " ns: " << smi.hz;
    }
  }
}

// A running timer that raises an interrupt on the reading that opens the
// window or on the one that closes it; the handler takes 100 us.
class InterruptingTimer : public test::PmTimer {
 public:
  enum class At { Opening, Closing };
  InterruptingTimer(sim::Bus &bus, At at) : test::PmTimer(bus, 0x1000), bus_(bus), at_(at) {}
  uint32_t Read(uint16_t port, uint32_t width) override {
    const uint32_t value = test::PmTimer::Read(port, width);
    read_with_interrupts_on |= bus_.InterruptsEnabled();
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
  bool read_with_interrupts_on = false;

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
    WireBridge(bus, 2'300'000'000);
    SetBridge(0x0401, 0x80);
    auto timer = std::make_shared<InterruptingTimer>(bus, c.at);
    bus.MapIo(0x408, 0x40B, timer);
    const uint64_t hz = MeasureTscFrequency();
    ReadTimeStampCounter();  // the caller's next instruction, where one still pending is taken
    // Within a timer tick in the window (279 ppm) of 2.3 GHz; a handler
    // between a timer reading and its TSC reading would move it by a tenth.
    EXPECT_GE(hz, 2'299'358'000u);
    EXPECT_LE(hz, 2'300'642'000u);
    EXPECT_TRUE(timer->handled);
    EXPECT_FALSE(timer->handled_with_interrupts_on);
    // No handler runs inside a pair's bracket, where it would cost a retake.
    EXPECT_FALSE(timer->read_with_interrupts_on);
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
  // 2^25 TSC ticks: a few windows at the fastest TSC, tens of milliseconds
  // at the slowest.
  const struct {
    uint64_t tsc_hz;
    uint64_t budget_ns;
  } kCases[] = {{500'000'000, 67'108'864}, {2'000'000'000, 16'777'216}, {6'000'000'000, 5'592'405}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.tsc_hz);
    sim::Bus bus;
    WireBridge(bus, c.tsc_hz);
    SetBridge(0x0401, 0x80);
    bus.SetPauseNs(100'000);
    auto timer = std::make_shared<test::PmTimer>(bus, 0x5000);
    timer->stopped = true;
    bus.MapIo(0x408, 0x40B, timer);
    const uint64_t before = bus.NowNs();
    EXPECT_EQ(TscFrequencyInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(fw_.FindConfigurationTable(kTscGuid), nullptr);
    EXPECT_EQ(fw_.Count("InstallConfigurationTable"), 0u);
    // The wait gives up at the first turn past the budget.
    const uint64_t waited = bus.NowNs() - before;
    EXPECT_GE(waited, c.budget_ns);
    EXPECT_LE(waited, c.budget_ns + 200'000);
    EXPECT_EQ(fw_.LeakReport(), "");
  }
}

TEST_F(TscFrequency, AWindowThatClosesOnlyPastTheBudgetPublishesNothing) {
  SetBridge(0x0401, 0x80);
  bus_.SetTscHz(2'000'000'000);
  // 20 ms pass inside the window (2^25 ticks are 16.8 ms); the reading after
  // them closes it.
  auto timer = std::make_shared<ScriptedTimer>(
      bus_, std::deque<ScriptedTimer::Reading>{{0x0F0, 0}, {0x100, 0}, {0x110, 20'000'000}, {0x100 + 3580, 0}});
  bus_.MapIo(0x408, 0x40B, timer);
  EXPECT_EQ(MeasureTscFrequency(), 0u);
  EXPECT_EQ(timer->Left(), 0u);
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
