// The driver's whole life on a fresh simulated board, as one run of the
// fault-injection sweep sees it: the load, a second instance, LaunchPackage,
// ready-to-lock, then either ExitBootServices and SetVirtualAddressMap or the
// unload. A run can carry one injected failure; what each phase returned and
// what memory the run left are kept for the checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace sweep {

// The order a machine can go through them in.
enum class Phase {
  Load,
  SecondInstance,
  Launch,
  ReadyToLock,
  S3,
  ExitBootServices,
  VirtualAddressMap,
  SmmAppend,
  Unload
};
const char *PhaseName(Phase P);

// The lives swept: on the stock board the firmware unloads the driver while
// boot services last, or the operating system takes over; on a board with
// SMM (the driver loaded as a DXE image) the firmware unloads it.
// Where the simulation has the lock box and S3 resume (ULD_SWEEP_HAS_S3), a
// fourth life on the board with SMM talks to the lock box at ready-to-lock
// and goes through S3 suspend and resume before the unload. A fifth loads
// the driver as an SMM image first, so that its SMM copy starts before any
// record exists and the DXE copy (refused as the second instance) makes it;
// after ready-to-lock and ExitBootServices the SMM copy records one entry in
// an SMI, and S3 suspend and resume follow. A sixth goes through S3 like the
// fourth on a board whose platform keeps the boot script itself
// (EFI_S3_SAVE_STATE_PROTOCOL, saved at its end of DXE).
#if __has_include("sim/services/s3_resume.h")
#define ULD_SWEEP_HAS_S3 1
#endif
enum class Life { Unload, OsHandOff, SmmBoardUnload, SmmBoardS3, SmmFirstOsS3, SaveStateS3 };
// Suspends and resumes before the unload.
inline bool GoesThroughS3(Life Kind) { return Kind == Life::SmmBoardS3 || Kind == Life::SaveStateS3; }
// Talks to the lock box at ready-to-lock.
inline bool WithLockBox(Life Kind) { return GoesThroughS3(Kind) || Kind == Life::SmmFirstOsS3; }
const char *LifeName(Life Kind);
inline bool EndsInUnload(Life Kind) { return Kind != Life::OsHandOff && Kind != Life::SmmFirstOsS3; }
// Where the SMM copy's entry at OS time writes, and what.
inline constexpr uint64_t kSmmAppendAddress = 0xFEB00010;
inline constexpr uint32_t kSmmAppendValue = 0x5E5E0001;

// One volume operation that can be made to fail (sim::Volume's faults).
enum class FileOp { None, OpenVolume, Open, Write, GetInfo, SetInfo };
const char *FileOpName(FileOp Op);

// Exactly one failure per run, or none.
struct Injection {
  enum Kind { None, Call, Allocation, File, Hardware } Kind = None;
  std::string Service;  // the call log name
  unsigned After = 0;   // calls of Service (Allocation: allocations) that run first
  EFI_STATUS Status = EFI_SUCCESS;
  FileOp Op = FileOp::None;
  // Hardware: changes the board before the firmware starts, and once it is up.
  std::function<void(sim::BoardOptions &)> Board;
  std::function<void(sim::Board &)> Ready;
  std::string Describe() const;
};

struct PhaseWindow {
  Phase Which;
  uint64_t FirstSeq, EndSeq;  // call log records [FirstSeq, EndSeq)
  // The harness called into the driver directly (LaunchPackage), so the
  // driver's own calls have depth 0; otherwise the harness called the
  // firmware, which called the driver.
  bool Direct;
};

struct LifeResult {
  EFI_STATUS Entry = EFI_SUCCESS;   // the first instance's entry
  EFI_STATUS Second = EFI_SUCCESS;  // the second instance's entry
  EFI_STATUS Launch = EFI_SUCCESS;
  bool LaunchCalled = false;  // a protocol served, so the package was handed over
  bool PackageRan = false;
  bool FileIsPackage = false;  // the volume holds exactly the package
  bool BufferLeftWithCaller = false;
  size_t OpenFiles = 0;  // file handles on the volume still open after the launch
  EFI_STATUS Unload = EFI_SUCCESS;
  EFI_STATUS ExitBootServices = EFI_SUCCESS;
  EFI_STATUS VirtualMap = EFI_SUCCESS;
  std::string S3Problems;  // what the resume could not parse or run; "not terminated" when it stopped short
  // SmmFirstOsS3: what the SMM copy's entry at OS time returned
  // (EFI_NOT_STARTED: no SMM copy was loaded to make it), and whether the
  // resume wrote its value.
  EFI_STATUS SmmAppend = EFI_NOT_STARTED;
  bool SmmAppendReplayed = false;
  std::string S3SpiLost;       // the SPI dwords the resume did not give back their values before the suspend
  uint32_t SelectedToken = 0;  // PcdFlashSelectedToken at the end
  bool TscPublished = false;   // the TSC frequency table is installed
  bool Injected = false;       // the injected failure was reached
  std::string UndeclaredFaults;
  // What was still allocated once the driver's life was over (before
  // ExitBootServices for the hand-off, after the unload otherwise), the
  // caller's own package buffer excluded.
  std::vector<sim::Allocation> Left;
  std::vector<sim::CallRecord> Log;
  std::vector<PhaseWindow> Windows;
  std::vector<uint64_t> RefusedFrees;  // addresses a failed FreePool/FreePages kept
  uint64_t VirtualNs = 0;
};

LifeResult RunLife(Life Kind, const Injection &Fail);

// The driver's own calls in a run's log (not the harness's, not those a
// firmware provider or the update application made), with their phase.
struct DriverCall {
  size_t LogIndex;
  Phase Where;
};
std::vector<DriverCall> DriverCalls(const LifeResult &Life);

}  // namespace sweep
