// The fault-injection sweep: a clean life records every call the driver
// makes; each point then fails exactly one of them (or makes one piece of
// hardware misbehave) in a run of its own, and the run is checked against
// what the driver's documented behaviour gives for that failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sweep/driver_life.h"

namespace sweep {

struct Point {
  Life InLife;
  Injection Fail;
  Phase Where = Phase::Load;
  std::string Service;       // as logged; for files "File.<op>", for hardware its name
  std::string Args;          // of the failed call in the clean run
  unsigned InPhase = 0;      // 1 = the first driver call of Service in this phase
  bool LastInPhase = false;  // the last driver call of Service in this phase
  std::string Describe() const;
};

// The error statuses the UEFI and PI specifications (or, for the board's
// own protocols, their descriptions in sim/) list for a service; empty for
// services that cannot fail (SignalEvent, CloseEvent, RaiseTPL, ...).
// Allocations are swept separately, as out of resources.
std::vector<EFI_STATUS> ErrorStatuses(const std::string &Service);
// Services whose specification lists no error the driver could be given
// (or, for allocations, whose failure is swept as an allocation point).
bool CannotFail(const std::string &Service);
// Services left out of the sweep on purpose (the reason is at the definition).
bool NotSwept(const std::string &Service);

// Every point of one ending, in the order of the clean run.
std::vector<Point> EnumeratePoints(Life Kind, const LifeResult &Clean);

// What a run must show. Fields left empty are not predicted (a failure
// early in the life changes which instance serves later).
struct Expected {
  std::optional<EFI_STATUS> Entry, Second, Launch, Unload;
  std::optional<bool> PackageRan, BufferLeftWithCaller, FileIsPackage, TscPublished;
  std::optional<uint32_t> SelectedToken;
  std::optional<uint64_t> MaxVirtualNs;  // every wait ended within its bound
  bool S3Replays = true;                 // the table was closed and saved, so the resume replays it
  std::optional<EFI_STATUS> SmmAppend;   // the SMM copy's entry at OS time (SmmFirstOsS3)
  bool DriverStaysLoaded = false;        // the unload is refused: the memory check does not apply
  bool Reached = true;                   // the failure must be reached at all
};
Expected ExpectedOutcome(const Point &P, const LifeResult &Clean);

// What the design keeps once the driver's life is over, with the reason:
// checked against every run's leftovers.
struct KeptAllocation {
  enum sim::Allocation::Kind Kind;
  uint64_t Bytes;
  EFI_MEMORY_TYPE Type;
  // 0: once per boot; 1: once per instance that ran its entry; 2: once per
  // instance that installed the launch protocol; 3: once, when the TSC
  // frequency table was published.
  unsigned PerInstance;
  const char *Reason;
};
const std::vector<KeptAllocation> &KeptByDesign();

// Empty when the run is sound; otherwise one line per finding.
std::vector<std::string> CheckRun(const Point &P, const LifeResult &Clean, const LifeResult &Run);

// The hardware points: a stuck SPI controller, a stopped PM timer, parts
// that do not answer.
std::vector<Point> HardwarePoints(Life Kind);

}  // namespace sweep
