// The fault-injection sweep over the driver's whole life. The clean lives
// are checked in full; the ctest suite runs a fixed sample of the points and
// the regression rows; scripts/fault-sweep.sh runs every point
// (ULD_FAULT_SWEEP=full; ULD_FAULT_SWEEP_POINT=<n> runs one).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "sweep/fault_sweep.h"

namespace {

using sweep::Life;
using sweep::Phase;

constexpr EFI_STATUS kPackageStatus = EFIERR(0x5A5A);

// A run that takes this long in real time is a hang: the point is named and
// the process stops, as nothing else would end it.
class Watchdog {
 public:
  Watchdog() : mThread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> Lock(mMutex);
      mDone = true;
    }
    mWake.notify_all();
    mThread.join();
  }
  void Arm(std::string What) {
    std::lock_guard<std::mutex> Lock(mMutex);
    mWhat = std::move(What);
    mDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    mArmed = true;
    mWake.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> Lock(mMutex);
    mArmed = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> Lock(mMutex);
    while (!mDone) {
      if (mArmed && std::chrono::steady_clock::now() > mDeadline) {
        std::fprintf(stderr, "fault sweep: hang at %s\n", mWhat.c_str());
        std::abort();
      }
      mWake.wait_for(Lock, std::chrono::seconds(1));
    }
  }
  std::mutex mMutex;
  std::condition_variable mWake;
  bool mDone = false, mArmed = false;
  std::string mWhat;
  std::chrono::steady_clock::time_point mDeadline;
  std::thread mThread;
};

std::vector<Life> Lives() {
#ifdef ULD_SWEEP_HAS_S3
  return {Life::Unload, Life::OsHandOff, Life::SmmBoardUnload, Life::SmmBoardS3, Life::SmmFirstOsS3, Life::SaveStateS3};
#else
  return {Life::Unload, Life::OsHandOff, Life::SmmBoardUnload};
#endif
}

struct SweepPlan {
  std::vector<sweep::Point> Runs;
  sweep::LifeResult Clean[6];
};

const SweepPlan &Plan() {
  static const SweepPlan P = [] {
    SweepPlan Out;
    for (Life Kind : Lives()) {
      sweep::LifeResult &Clean = Out.Clean[static_cast<int>(Kind)];
      Clean = sweep::RunLife(Kind, {});
      for (auto &List : {sweep::EnumeratePoints(Kind, Clean), sweep::HardwarePoints(Kind)}) {
        Out.Runs.insert(Out.Runs.end(), List.begin(), List.end());
      }
    }
    return Out;
  }();
  return P;
}

const sweep::LifeResult &CleanOf(Life Kind) { return Plan().Clean[static_cast<int>(Kind)]; }

// Failure locations, apart from the statuses swept at each.
size_t CountPoints(const std::vector<sweep::Point> &Runs) {
  std::set<std::tuple<int, int, std::string, unsigned>> Seen;
  for (const auto &P : Runs) {
    Seen.insert({static_cast<int>(P.InLife), static_cast<int>(P.Where), P.Service, P.InPhase});
  }
  return Seen.size();
}

// Runs the points, checking each; returns the number of runs with findings.
// Verbose: each run is named on stderr before it starts, so a crash names
// its point.
size_t Sweep(const std::vector<const sweep::Point *> &Points, bool Verbose = false) {
  Watchdog Dog;
  size_t Failed = 0;
  for (const sweep::Point *P : Points) {
    const std::string What = P->Describe();
    if (Verbose)
      std::fprintf(stderr, "fault sweep run %zu: %s\n", static_cast<size_t>(P - Plan().Runs.data()), What.c_str());
    Dog.Arm(What);
    const sweep::LifeResult Run = sweep::RunLife(P->InLife, P->Fail);
    Dog.Disarm();
    const std::vector<std::string> Findings = sweep::CheckRun(*P, CleanOf(P->InLife), Run);
    for (const std::string &F : Findings) ADD_FAILURE() << What << ": " << F;
    Failed += Findings.empty() ? 0 : 1;
  }
  return Failed;
}

// The clean lives: what every run is compared with.
class FaultSweepCleanLife : public ::testing::TestWithParam<Life> {};

TEST_P(FaultSweepCleanLife, ServesLaunchesAndLeavesOnlyWhatTheDesignKeeps) {
  const sweep::LifeResult &Clean = CleanOf(GetParam());
  EXPECT_EQ(Clean.Entry, EFI_SUCCESS);
  EXPECT_EQ(Clean.Second, EFI_ALREADY_STARTED);
  ASSERT_TRUE(Clean.LaunchCalled);
  EXPECT_EQ(Clean.Launch, kPackageStatus);
  EXPECT_TRUE(Clean.PackageRan);
  EXPECT_TRUE(Clean.FileIsPackage);  // the older, longer file was cut
  EXPECT_FALSE(Clean.BufferLeftWithCaller);
  EXPECT_EQ(Clean.Unload, EFI_SUCCESS);
  EXPECT_EQ(Clean.ExitBootServices, EFI_SUCCESS);
  EXPECT_EQ(Clean.VirtualMap, EFI_SUCCESS);
  EXPECT_EQ(Clean.SelectedToken, 2u);
  EXPECT_TRUE(Clean.TscPublished);
  EXPECT_EQ(Clean.UndeclaredFaults, "");
  if (GetParam() == Life::SmmBoardS3 || GetParam() == Life::SmmFirstOsS3) {
    EXPECT_EQ(Clean.S3Problems, "");
  }
  if (GetParam() == Life::SmmFirstOsS3) {
    // The SMM copy started before the record, took over the one the DXE copy
    // made, and its entry at OS time was kept and replayed.
    EXPECT_EQ(Clean.SmmAppend, EFI_SUCCESS);
    EXPECT_TRUE(Clean.SmmAppendReplayed);
  }
  // Exactly the kept list: one TSC block, one interface record, one list
  // head, the boot script's record and table, and the lock box message
  // buffers still held.
  std::multiset<std::tuple<int, uint64_t, int>> Left,
      Want = {
          {sim::Allocation::Pool, 8, EfiBootServicesData},   {sim::Allocation::Pool, 8, EfiBootServicesData},
          {sim::Allocation::Pool, 16, EfiBootServicesData},  {sim::Allocation::Pages, 4096, EfiACPIMemoryNVS},
          {sim::Allocation::Pages, 16384, EfiACPIMemoryNVS},
      };
#ifdef ULD_SWEEP_HAS_S3
  // The lock box client that comes with S3 resume frees its buffer at
  // tear-down: only the driver still loaded before ExitBootServices holds one.
  const int Buffers = GetParam() == Life::OsHandOff ? 1 : 0;
#else
  const int Buffers = 2;  // one per instance, never freed
#endif
  for (int I = 0; I < Buffers; I++) Want.insert({sim::Allocation::Pool, 80, EfiACPIMemoryNVS});
  if (GetParam() == Life::SaveStateS3) {
    // The platform keeps the script: no record and no table of the driver's.
    Want.erase({sim::Allocation::Pages, 4096, EfiACPIMemoryNVS});
    Want.erase({sim::Allocation::Pages, 16384, EfiACPIMemoryNVS});
  }
  for (const auto &A : Clean.Left) Left.insert({A.Kind, A.Bytes, A.Type});
  EXPECT_EQ(Left, Want);
  // The checks find nothing to complain about in a clean run.
  sweep::Point None;
  None.InLife = GetParam();
  EXPECT_TRUE(sweep::CheckRun(None, Clean, Clean).empty());
}

INSTANTIATE_TEST_SUITE_P(Lives, FaultSweepCleanLife, ::testing::ValuesIn(Lives()), [](const auto &Info) {
  return Info.param == Life::Unload           ? "Unload"
         : Info.param == Life::OsHandOff      ? "OsHandOff"
         : Info.param == Life::SmmBoardUnload ? "SmmBoardUnload"
         : Info.param == Life::SmmBoardS3     ? "SmmBoardS3"
         : Info.param == Life::SmmFirstOsS3   ? "SmmFirstOsS3"
                                              : "SaveStateS3";
});

// The checks themselves catch what they are there for.
TEST(FaultSweepChecks, ALeftoverBlockAStatusAndAFaultAreEachReported) {
  const sweep::LifeResult &Clean = CleanOf(Life::Unload);
  sweep::Point P;
  P.InLife = Life::Unload;
  sweep::LifeResult Leak = Clean;
  Leak.Left.push_back({sim::Allocation::Pool, 0x1000, 24, EfiBootServicesData, 7, "AllocatePool"});
  EXPECT_EQ(sweep::CheckRun(P, Clean, Leak).size(), 1u);
  sweep::LifeResult Third = Clean;
  for (const auto &A : Clean.Left) {
    if (A.Bytes == 8 && Third.Left.size() == Clean.Left.size()) Third.Left.push_back(A);  // a third 8-byte block
  }
  EXPECT_EQ(sweep::CheckRun(P, Clean, Third).size(), 1u);
  sweep::LifeResult Wrong = Clean;
  Wrong.Launch = EFI_NOT_FOUND;
  EXPECT_EQ(sweep::CheckRun(P, Clean, Wrong).size(), 1u);
  sweep::LifeResult Open = Clean;
  Open.OpenFiles = 1;
  EXPECT_EQ(sweep::CheckRun(P, Clean, Open).size(), 1u);
  sweep::LifeResult Fault = Clean;
  Fault.UndeclaredFaults = "BadFree";
  EXPECT_EQ(sweep::CheckRun(P, Clean, Fault).size(), 1u);
}

TEST(FaultSweep, TheDriversCallsAreTellingApartFromTheHarnessAndTheProviders) {
  const sweep::LifeResult &Clean = CleanOf(Life::Unload);
  std::set<std::pair<Phase, std::string>> Driver;
  for (const auto &D : sweep::DriverCalls(Clean)) {
    const sim::CallRecord &C = Clean.Log[D.LogIndex];
    Driver.insert({D.Where, std::string(C.Service) + " " + C.Args});
  }
  auto Made = [&](Phase Where, const std::string &Call) {
    for (const auto &D : Driver) {
      if (D.first == Where && D.second.rfind(Call, 0) == 0) return true;
    }
    return false;
  };
  // One call of the driver's in each phase, found where it belongs.
  EXPECT_TRUE(Made(Phase::Load, "InstallMultipleProtocolInterfaces #"));
  EXPECT_TRUE(Made(Phase::SecondInstance, "ProtocolsPerHandle"));
  EXPECT_TRUE(Made(Phase::Launch, "LoadImage boot"));
  EXPECT_TRUE(Made(Phase::ReadyToLock, "LocateProtocol DxeSmmReadyToLock"));
  EXPECT_TRUE(Made(Phase::Unload, "UninstallProtocolInterface"));
  // The harness's own calls and the update application's are not.
  EXPECT_FALSE(Made(Phase::Load, "StartImage"));
  EXPECT_FALSE(Made(Phase::ReadyToLock, "InstallProtocolInterface"));
  EXPECT_FALSE(Made(Phase::Unload, "UnloadImage"));
}

// A service the driver starts to call (a new step, the lock box once SMM
// communication is simulated) is swept only with a row of statuses: none may
// be left out unnoticed.
TEST(FaultSweep, EveryServiceTheDriverCallsHasItsStatuses) {
  std::set<std::string> Missing;
  for (Life Kind : Lives()) {
    const sweep::LifeResult &Clean = CleanOf(Kind);
    for (const auto &D : sweep::DriverCalls(Clean)) {
      const std::string Service = Clean.Log[D.LogIndex].Service;
      if (sweep::ErrorStatuses(Service).empty() && !sweep::CannotFail(Service) && !sweep::NotSwept(Service)) {
        Missing.insert(Service);
      }
    }
  }
  EXPECT_TRUE(Missing.empty()) << "no statuses for: " << ::testing::PrintToString(Missing);
}

// A fixed sample: every 23rd run of the plan, and the regression rows.
TEST(FaultSweep, SampleOfThePoints) {
  const auto &Runs = Plan().Runs;
  std::vector<const sweep::Point *> Sample;
  for (size_t I = 0; I < Runs.size(); I += 23) Sample.push_back(&Runs[I]);
  const size_t Failed = Sweep(Sample);
  std::printf("fault sweep sample: %zu of %zu runs, %zu with findings\n", Sample.size(), Runs.size(), Failed);
}

// Hardware that misbehaves: every run ends, each wait at its bound. Two
// instances load, each trying the stock board's two SPI candidates; a stuck
// controller (or a silent part, which keeps the atomic identification
// polling for ever) costs each load one SPI wait of 10 ms at the published
// 2 GHz, the second candidate not waiting again; a stopped PM timer costs
// two calibration waits of 2^25 TSC ticks (16.8 ms each); a failing cycle
// costs none. With a 1 ms pause, every wait that loops once costs 1 ms too.
TEST(FaultSweep, HardwarePoints) {
  const std::map<std::string, uint64_t> VirtualMs = {
      {"SPI controller never idle", 21},
      {"SPI cycle never ends", 21},
      {"SPI cycle error every time", 1},
      {"SPI part does not answer", 21},
      {"PM timer stopped", 43},
      {"SPI block not decoded (RCBA enable clear)", 1},
      {"SPI block not decoded (RCBA 0)", 1},
  };
  std::vector<const sweep::Point *> Points;
  for (const auto &P : Plan().Runs) {
    if (P.Fail.Kind == sweep::Injection::Hardware) Points.push_back(&P);
  }
  ASSERT_EQ(Points.size(), VirtualMs.size() * Lives().size());  // every row in each life
  EXPECT_EQ(Sweep(Points), 0u);
  for (const auto *P : Points) {
    const sweep::LifeResult Run = sweep::RunLife(P->InLife, P->Fail);
    ASSERT_EQ(VirtualMs.count(P->Service), 1u) << P->Service;
    EXPECT_EQ(Run.VirtualNs / 1'000'000, VirtualMs.at(P->Service)) << P->Describe();
  }
}

// Points that once found a fault, run in every suite run.
struct RegressionRow {
  const char *Name;
  Phase Where;
  const char *Service;
  unsigned InPhase;
  enum sweep::Injection::Kind Kind;
  EFI_STATUS Status;  // for a service failure
};

void PrintTo(const RegressionRow &Row, std::ostream *Out) { *Out << Row.Name; }

class FaultSweepRegression : public ::testing::TestWithParam<RegressionRow> {};

TEST_P(FaultSweepRegression, RunsClean) {
  const RegressionRow &Row = GetParam();
  std::vector<const sweep::Point *> Found;
  for (const auto &P : Plan().Runs) {
    if (P.InLife == Life::Unload && P.Where == Row.Where && P.Service == Row.Service && P.InPhase == Row.InPhase &&
        P.Fail.Kind == Row.Kind && (Row.Kind != sweep::Injection::Call || P.Fail.Status == Row.Status)) {
      Found.push_back(&P);
    }
  }
  ASSERT_EQ(Found.size(), 1u) << Row.Name;
  EXPECT_EQ(Sweep(Found), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Found, FaultSweepRegression,
    ::testing::Values(
        // The interface record of a refused installation was never freed.
        RegressionRow{"RefusedInstallFreesTheRecord", Phase::Load, "InstallMultipleProtocolInterfaces", 1,
                      sweep::Injection::Call, EFI_OUT_OF_RESOURCES},
        // No pool for the image's path: LoadImage got NULL and the caller
        // EFI_NOT_FOUND, which says the freed buffer is still its own.
        RegressionRow{"NoPoolForTheFileNode", Phase::Launch, "AllocatePool", 2, sweep::Injection::Allocation, 0},
        RegressionRow{"NoPoolForTheJoinedPath", Phase::Launch, "AllocatePool", 3, sweep::Injection::Allocation, 0},
        // A package refused at StartImage stayed loaded, with its command line.
        RegressionRow{"RefusedStartUnloadsTheImage", Phase::Launch, "StartImage", 1, sweep::Injection::Call,
                      EFI_SECURITY_VIOLATION}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FaultSweep, Full) {
  const char *Mode = std::getenv("ULD_FAULT_SWEEP");
  const char *One = std::getenv("ULD_FAULT_SWEEP_POINT");
  if ((Mode == nullptr || std::string(Mode) != "full") && One == nullptr) {
    GTEST_SKIP() << "set ULD_FAULT_SWEEP=full (scripts/fault-sweep.sh) to run every point";
  }
  const auto &Runs = Plan().Runs;
  std::vector<const sweep::Point *> Points;
  for (size_t I = 0; I < Runs.size(); I++) {
    if (One == nullptr || std::strtoul(One, nullptr, 10) == I) Points.push_back(&Runs[I]);
  }
  const auto Start = std::chrono::steady_clock::now();
  const size_t Failed = Sweep(Points, true);
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("fault sweep: %zu points, %zu runs, %zu with findings, %.1f s\n", CountPoints(Runs), Points.size(),
              Failed, Seconds);
}

}  // namespace
